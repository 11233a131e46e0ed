#include "kestrovanix/mesh/SmoothVertex.h"

namespace Kestrovanix::Zyl::GeometrySettings {

namespace {

using KestrovanixMath::dot;
using KestrovanixMath::squaredNorm;
using Weights = KestrovanixMath::vector<double, 3>;

// The single-precision value of 1/3, in both precisions, so that float and double
// coefficients give the same control values.
constexpr double oneThird = static_cast<double>(1.0f / 3.0f);

struct Corner {
    Point2 position;
    double gx;
    double gy;
    double f;
};

template <typename T>
Corner widen(const SmoothVertex<T>& v) {
    return {v.position, static_cast<double>(v.gx), static_cast<double>(v.gy), static_cast<double>(v.f)};
}

// Control value next to corner i on the edge towards corner j.
double edgeControl(const Corner& i, const Corner& j) {
    const Point2 d = j.position - i.position;
    return i.f - oneThird * (i.gx * d[0] + i.gy * d[1]);
}

// Foot of the opposite corner o on the edge a -> b, as a fraction of the edge.
double edgeParameter(const Point2& a, const Point2& b, const Point2& o) {
    const Point2 ab = b - a;
    return dot(o - a, ab) / squaredNorm(ab);
}

double evaluate(const Corner& c0, const Corner& c1, const Corner& c2, const Weights& w) {
    const double b01 = edgeControl(c0, c1), b02 = edgeControl(c0, c2);
    const double b10 = edgeControl(c1, c0), b12 = edgeControl(c1, c2);
    const double b20 = edgeControl(c2, c0), b21 = edgeControl(c2, c1);

    const double t01 = edgeParameter(c0.position, c1.position, c2.position);
    const double t12 = edgeParameter(c1.position, c2.position, c0.position);
    const double t20 = edgeParameter(c2.position, c0.position, c1.position);

    const double h = w[0] * w[1] + w[1] * w[2] + w[2] * w[0];
    double e01, e12, e20;
    if (h == 0.0) {
        e01 = (w[0] + w[1]) / 2.0;
        e12 = (w[1] + w[2]) / 2.0;
        e20 = (w[2] + w[0]) / 2.0;
    } else {
        e01 = w[0] * w[1] / h;
        e12 = w[1] * w[2] / h;
        e20 = w[2] * w[0] / h;
    }
    const double bc = e01 * ((1.0 - t01) * b01 + t01 * b10) + e12 * ((1.0 - t12) * b12 + t12 * b21) +
                      e20 * ((1.0 - t20) * b20 + t20 * b02);

    // Control net b[i][j] with k = 3 - i - j the power of corner 2; de Casteljau
    // reduces it one degree per pass.
    double b[4][4] = {};
    b[3][0] = c0.f;
    b[0][3] = c1.f;
    b[0][0] = c2.f;
    b[2][1] = b01;
    b[2][0] = b02;
    b[1][2] = b10;
    b[0][2] = b12;
    b[1][0] = b20;
    b[0][1] = b21;
    b[1][1] = bc;
    for (int degree = 3; degree > 0; --degree) {
        for (int i = 0; i < degree; ++i) {
            for (int j = 0; i + j < degree; ++j) {
                b[i][j] = w[0] * b[i + 1][j] + w[1] * b[i][j + 1] + w[2] * b[i][j];
            }
        }
    }
    return b[0][0];
}

}  // namespace

double smoothTriangleToBarycentric(const SmoothVertex<double>& c0, const SmoothVertex<double>& c1,
                                   const SmoothVertex<double>& c2, const Weights& weights) {
    return evaluate(widen(c0), widen(c1), widen(c2), weights);
}

double smoothTriangleToBarycentric(const SmoothVertex<float>& c0, const SmoothVertex<float>& c1,
                                   const SmoothVertex<float>& c2, const Weights& weights) {
    return evaluate(widen(c0), widen(c1), widen(c2), weights);
}

}  // namespace Kestrovanix::Zyl::GeometrySettings

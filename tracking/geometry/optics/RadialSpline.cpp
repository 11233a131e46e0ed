/*
 * Evaluates a quadratic spline S over 13 equal segments of u from 0 to 1 and returns S(u) / u, the
 * factor by which a point is scaled. Control points and knots are derived from 12 stored offsets
 * on each call. The float member used by the cotask model widens its offsets and shares the same
 * segment formula.
 */
#include "kestrovanix/optics/RadialSpline.h"

#include <array>
#include <cmath>

namespace Kestrovanix::Zyl::GeometrySettings::RadialSpline {

namespace {

using Controls = std::span<const double, controlCount>;

// P_k = c_k + (k + 0.5) / 13, with c_12 taken as 0.
double controlPoint(Controls c, std::size_t k) {
    // Offsets of zero put the control points at the segment midpoints, which makes S(u) = u and
    // the factor 1.
    const double offset = k < controlCount ? c[k] : 0.0;
    return offset + (static_cast<double>(k) + 0.5) / 13.0;
}

// M_0 = 0, M_k = (P_k-1 + P_k) / 2, M_13 = 1.
double knot(Controls c, std::size_t k) {
    if (k == 0) return 0.0;
    if (k == segmentCount) return 1.0;
    return (controlPoint(c, k - 1) + controlPoint(c, k)) / 2.0;
}

}  // namespace

double segmentFactor(Controls c, std::size_t i, double s, double u) {
    const double p = controlPoint(c, i);
    const double m0 = knot(c, i);
    const double m1 = knot(c, i + 1);
    // Quadratic Bezier from m0 to m1 with control p. Since inner knots are midpoints of
    // neighbouring controls, adjoining segments meet with equal slope.
    const double value = m0 + 2.0 * (p - m0) * s + (m0 - 2.0 * p + m1) * (s * s);
    return value / u;
}

double factor(Controls c, double u) {
    std::size_t i = static_cast<std::size_t>(std::floor(13.0 * u));
    if (i >= segmentCount) i = segmentCount - 1;
    if (i == 0) {
        const double p0 = controlPoint(c, 0);
        // Segment 0 can contain u = 0, where segmentFactor would divide by zero; here the factor
        // becomes 26 * p0.
        return 26.0 * p0 + 169.0 * (knot(c, 1) - 2.0 * p0) * u;
    }
    return segmentFactor(c, i, 13.0 * u - static_cast<double>(i), u);
}

}  // namespace Kestrovanix::Zyl::GeometrySettings::RadialSpline

namespace Kestrovanix::Zyl::Tracking::LenseDistortion {

template <std::size_t K>
float Spline_<12, float, 12, IgnoreIndex>::solveSegmentIndex(std::size_t segment, float u) const {
    namespace Spline = GeometrySettings::RadialSpline;
    // Segments below K or past the end leave the point unscaled.
    if (segment < K || segment >= Spline::segmentCount) return 1.0f;
    std::array<double, Spline::controlCount> wide;
    for (std::size_t k = 0; k < wide.size(); ++k) wide[k] = static_cast<double>(c[k]);
    const float s = 13.0f * u - static_cast<float>(segment);
    return static_cast<float>(Spline::segmentFactor(wide, segment, static_cast<double>(s), static_cast<double>(u)));
}

template float Spline_<12, float, 12, IgnoreIndex>::solveSegmentIndex<1>(std::size_t, float) const;
template float Spline_<12, float, 12, IgnoreIndex>::solveSegmentIndex<3>(std::size_t, float) const;

}  // namespace Kestrovanix::Zyl::Tracking::LenseDistortion

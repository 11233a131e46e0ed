#include <kestrovanix/envmath/PoseFromCorrespondences.h>

#include <cmath>

#include <kestrovanix/math/householder.h>
#include <kestrovanix/math/tridiagonalQr.h>

namespace KestrovanixMath {

namespace {

// The solver takes what it has after this many QR steps instead of failing.
constexpr int maxQrSteps = 120;

using Matrix4 = matrix<float, 4, 4>;

// Horn's matrix, rows and columns in the order (w, x, y, z).
Matrix4 hornMatrix(const matrix<float, 3, 3>& S) {
    const float sxx = S(0, 0), sxy = S(0, 1), sxz = S(0, 2);
    const float syx = S(1, 0), syy = S(1, 1), syz = S(1, 2);
    const float szx = S(2, 0), szy = S(2, 1), szz = S(2, 2);
    return {{sxx + syy + szz, syz - szy, szx - sxz, sxy - syx, syz - szy, sxx - syy - szz, sxy + syx, szx + sxz,
             szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy, sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz}};
}

// Diagonalises the tridiagonal (d, e) by implicit QR steps, rotating the rows of E
// along. Unlike the tracking engine's solver it never fails: after the step limit
// it keeps the current state.
void diagonalize(vector<float, 4>& d, vector<float, 3>& e, Matrix4& E) {
    std::size_t start = 0;
    std::size_t end = 3;
    for (int steps = 0;; ++steps) {
        Details::deflate(d, e, start, end);
        while (end > 0 && e[end - 1] == 0.0f) --end;
        if (end == 0 || steps == maxQrSteps) return;
        start = Details::blockStart(e, end);

        float x = d[start] - Details::wilkinsonShift(d, e, end);
        float z = e[start];
        for (std::size_t k = start; k < end; ++k) {
            const Details::Givens<float> g = Details::chaseBulge(d, e, k, start, end, x, z);
            if (!(g.c == 1.0f && g.s == 0.0f)) Details::rotateRows(E, k, g);
        }
    }
}

}  // namespace

quaternion<float> quaternionFromToNn(const vector<float, 3>& a, const vector<float, 3>& b) {
    const float twiceOnePlusCos = 2.0f * (1.0f + dot(a, b));
    if (twiceOnePlusCos <= 0.0f) {
        // Opposite: any axis perpendicular to a; cross with the unit axis along a's
        // smallest component is never degenerate.
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < 3; ++i) {
            if (std::abs(a[i]) < std::abs(a[smallest])) smallest = i;
        }
        vector<float, 3> unit;
        unit[smallest] = 1.0f;
        const vector<float, 3> axis = cross(a, unit);
        return makeQuaternion(axis / norm(axis), 0.0f);
    }
    const float h = std::sqrt(twiceOnePlusCos);
    return makeQuaternion(cross(a, b) * (1.0f / h), h * 0.5f);
}

namespace Details {

std::optional<quaternion<float>> rotationFromCorrelation(const matrix<float, 3, 3>& S, float* largestEigenvalue) {
    Matrix4 A = hornMatrix(S);
    const float scale = scaleByLargestEntry(A);
    if (!(scale > 0.0f) || !std::isfinite(scale)) return std::nullopt;

    vector<float, 4> d;
    vector<float, 3> e;
    tridiagonalizeInplace(A, d, e, true);
    diagonalize(d, e, A);

    vector<float, 4> lambda;
    for (std::size_t k = 0; k < 4; ++k) lambda[k] = d[k] * scale;
    std::size_t best = 0;
    if (lambda[1] > lambda[0]) best = 1;
    if (lambda[best] < lambda[2]) best = 2;
    if (lambda[best] < lambda[3]) best = 3;

    const quaternion<float> q{A(best, 1), A(best, 2), A(best, 3), A(best, 0)};
    if (!isFinite(q)) return std::nullopt;
    if (largestEigenvalue) *largestEigenvalue = lambda[best];
    return q;
}

}  // namespace Details

std::optional<poseP3Q<float>> poseP3QFromPointsCorrespondence(std::size_t count,
                                                              const std::vector<vector<float, 3>>& from,
                                                              const std::vector<vector<float, 3>>& to) {
    if (count == 0 || count > from.size() || count > to.size()) return std::nullopt;

    vector<float, 3> fromSum, toSum;
    for (std::size_t i = 0; i < count; ++i) {
        fromSum += from[i];
        toSum += to[i];
    }
    const vector<float, 3> fromCentroid = fromSum / static_cast<float>(count);
    const vector<float, 3> toCentroid = toSum / static_cast<float>(count);

    // A zero offset has no direction; as a zero vector it adds nothing to the sums.
    const auto direction = [](const vector<float, 3>& v) {
        const float length = norm(v);
        return length > 0.0f ? v / length : vector<float, 3>{};
    };
    std::vector<vector<float, 3>> u, w;
    u.reserve(count);
    w.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        u.push_back(direction(from[i] - fromCentroid));
        w.push_back(direction(to[i] - toCentroid));
    }

    const std::optional<quaternion<float>> q = quaternionFromRayCorrespondence(u.begin(), u.end(), w.begin());
    if (!q) return std::nullopt;
    const poseP3Q<float> pose{toCentroid - mul(*q, fromCentroid), *q};
    if (!isFinite(pose.position)) return std::nullopt;
    return pose;
}

}  // namespace KestrovanixMath

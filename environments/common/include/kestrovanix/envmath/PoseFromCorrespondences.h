#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>

// Rigid-motion helpers of the environment plug-ins, all in single precision.
namespace KestrovanixMath {

// Shortest rotation turning the unit vector a onto the unit vector b. For opposite
// vectors, where the direct formula divides by zero, it returns a half turn about
// an axis perpendicular to a.
quaternion<float> quaternionFromToNn(const vector<float, 3>& a, const vector<float, 3>& b);

namespace Details {

// Horn's absolute orientation from the correlation sums S(u, v) = sum of a_u * b_v:
// the dominant eigenvector of the symmetric 4x4 matrix built from S, as (x, y, z, w).
// Empty when S carries no rotation (all zero) or is not finite. largestEigenvalue,
// when given, receives the eigenvalue of the result.
std::optional<quaternion<float>> rotationFromCorrelation(const matrix<float, 3, 3>& S,
                                                         float* largestEigenvalue = nullptr);

}  // namespace Details

// Rotation q with mul(q, from_i) as close as possible to to_i for the directions in
// [first, last) and their partners from otherFirst. Empty when the directions do not
// determine a rotation (no pairs, all zero) or are not finite.
template <typename It, typename OtherIt>
std::optional<quaternion<float>> quaternionFromRayCorrespondence(It first, It last, OtherIt otherFirst,
                                                                 float* largestEigenvalue = nullptr) {
    matrix<float, 3, 3> S;
    for (; first != last; ++first, ++otherFirst) {
        const vector<float, 3>& a = *first;
        const vector<float, 3>& b = *otherFirst;
        for (std::size_t u = 0; u < 3; ++u) {
            for (std::size_t v = 0; v < 3; ++v) S(u, v) += a[u] * b[v];
        }
    }
    return Details::rotationFromCorrelation(S, largestEigenvalue);
}

// Pose P with mul(P.rotation, from_i) + P.position as close as possible to to_i over
// the first count entries. Every pair has the same weight whatever its distance from
// the centroid; a point on its centroid carries no direction and is left out. Empty
// when count exceeds a list, when the points do not determine a rotation (no points,
// all on their centroid) or when the pose would not be finite.
std::optional<poseP3Q<float>> poseP3QFromPointsCorrespondence(std::size_t count,
                                                              const std::vector<vector<float, 3>>& from,
                                                              const std::vector<vector<float, 3>>& to);

}  // namespace KestrovanixMath

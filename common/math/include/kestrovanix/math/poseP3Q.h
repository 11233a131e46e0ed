#pragma once

#include <cstddef>
#include <type_traits>

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>

namespace KestrovanixMath {

// Rigid pose: a point p of the moving frame lies at mul(rotation, p) + position
// in the fixed frame. Plain data (position then rotation) so that it crosses
// binary interfaces by value.
template <typename T>
struct poseP3Q {
    vector<T, 3> position;
    quaternion<T> rotation;

    friend constexpr bool operator==(const poseP3Q&, const poseP3Q&) = default;
};

template <typename T>
constexpr vector<T, 3> mul(const poseP3Q<T>& pose, const vector<T, 3>& p) {
    return mul(pose.rotation, p) + pose.position;
}

// a * b applies b first, then a.
template <typename T>
constexpr poseP3Q<T> operator*(const poseP3Q<T>& a, const poseP3Q<T>& b) {
    return {mul(a.rotation, b.position) + a.position, a.rotation * b.rotation};
}

static_assert(sizeof(poseP3Q<float>) == 28);
static_assert(offsetof(poseP3Q<float>, position) == 0);
static_assert(offsetof(poseP3Q<float>, rotation) == 12);
static_assert(std::is_trivially_copyable_v<poseP3Q<float>>);
static_assert(std::is_standard_layout_v<poseP3Q<float>>);

}  // namespace KestrovanixMath

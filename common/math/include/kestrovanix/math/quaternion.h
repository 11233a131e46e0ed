#pragma once

#include <cmath>
#include <type_traits>

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>

namespace KestrovanixMath {

// Quaternion stored x, y, z, w (w last), the identity by default. Nothing here
// normalises implicitly: a non-unit quaternion stays non-unit until a caller
// normalises it.
template <typename T>
struct quaternion {
    T x{0};
    T y{0};
    T z{0};
    T w{1};

    static constexpr quaternion identity() { return {}; }

    constexpr vector<T, 3> vec() const { return {x, y, z}; }

    friend constexpr bool operator==(const quaternion&, const quaternion&) = default;
};

template <typename T>
constexpr quaternion<T> makeQuaternion(const vector<T, 3>& v, T w) {
    return {v[0], v[1], v[2], w};
}

template <typename U, typename T>
constexpr quaternion<U> quaternionCast(const quaternion<T>& q) {
    return {static_cast<U>(q.x), static_cast<U>(q.y), static_cast<U>(q.z), static_cast<U>(q.w)};
}

// Hamilton product: p * q rotates by q first, then by p.
template <typename T>
constexpr quaternion<T> operator*(const quaternion<T>& p, const quaternion<T>& q) {
    return {p.w * q.x + q.w * p.x + p.y * q.z - p.z * q.y, p.w * q.y + q.w * p.y + p.z * q.x - p.x * q.z,
            p.w * q.z + q.w * p.z + p.x * q.y - p.y * q.x, p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z};
}

template <typename T>
constexpr quaternion<T> operator*(const quaternion<T>& q, T s) {
    return {q.x * s, q.y * s, q.z * s, q.w * s};
}

template <typename T>
constexpr quaternion<T> operator/(const quaternion<T>& q, T s) {
    return {q.x / s, q.y / s, q.z / s, q.w / s};
}

template <typename T>
constexpr quaternion<T> operator+(const quaternion<T>& p, const quaternion<T>& q) {
    return {p.x + q.x, p.y + q.y, p.z + q.z, p.w + q.w};
}

template <typename T>
constexpr quaternion<T> operator-(const quaternion<T>& p, const quaternion<T>& q) {
    return {p.x - q.x, p.y - q.y, p.z - q.z, p.w - q.w};
}

template <typename T>
constexpr quaternion<T> operator-(const quaternion<T>& q) {
    return {-q.x, -q.y, -q.z, -q.w};
}

template <typename T>
constexpr quaternion<T> conj(const quaternion<T>& q) {
    return {-q.x, -q.y, -q.z, q.w};
}

template <typename T>
constexpr T dot(const quaternion<T>& p, const quaternion<T>& q) {
    return p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w;
}

template <typename T>
constexpr T squaredNorm(const quaternion<T>& q) {
    return dot(q, q);
}

template <typename T>
T norm(const quaternion<T>& q) {
    return std::sqrt(squaredNorm(q));
}

template <typename T>
quaternion<T> normalized(const quaternion<T>& q) {
    return q / norm(q);
}

// Inverse of any non-zero quaternion, unit or not.
template <typename T>
constexpr quaternion<T> inverse(const quaternion<T>& q) {
    return conj(q) / squaredNorm(q);
}

template <typename T>
bool isFinite(const quaternion<T>& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// v rotated by q: the vector part of q * (v, 0) * conj(q). A non-unit q also
// scales v by |q|^2.
template <typename T>
constexpr vector<T, 3> mul(const quaternion<T>& q, const vector<T, 3>& v) {
    const quaternion<T> t = q * quaternion<T>{v[0], v[1], v[2], T(0)};
    const quaternion<T> r = t * conj(q);
    return {r.x, r.y, r.z};
}

// The transpose of the matrix of mul(q, .): for a unit q it turns world
// directions into body directions, rotationMatrix(q) * v == mul(conj(q), v).
template <typename T>
constexpr matrix<T, 3, 3> rotationMatrix(const quaternion<T>& q) {
    const T x = q.x, y = q.y, z = q.z, w = q.w;
    return {{T(1) - T(2) * (y * y + z * z), T(2) * (x * y + z * w), T(2) * (x * z - y * w), T(2) * (x * y - z * w),
             T(1) - T(2) * (x * x + z * z), T(2) * (y * z + x * w), T(2) * (x * z + y * w), T(2) * (y * z - x * w),
             T(1) - T(2) * (x * x + y * y)}};
}

// The axis need not be unit length; the angle is in radians.
template <typename T>
quaternion<T> quaternionFromAxisAngle(const vector<T, 3>& axis, T angle) {
    const vector<T, 3> u = axis / norm(axis);
    return makeQuaternion(u * std::sin(angle / T(2)), std::cos(angle / T(2)));
}

// Rotation vector (axis times angle) to quaternion; the zero vector gives the identity.
template <typename T>
quaternion<T> quaternionFromRotationVector(const vector<T, 3>& v) {
    const T t = norm(v);
    if (t > T(0)) return makeQuaternion(v * (std::sin(t / T(2)) / t), std::cos(t / T(2)));
    return makeQuaternion(v / T(2), T(1));
}

// Inverse of quaternionFromRotationVector for a unit q; atan2 of the half-angle
// keeps it accurate near the identity and near a half turn.
template <typename T>
vector<T, 3> rotationVector(const quaternion<T>& q) {
    const vector<T, 3> v = q.vec();
    const T s = norm(v);
    const T k = T(4) * std::atan2(s, q.w + T(1)) / s;
    if (std::isnan(k)) return {};
    return v * k;
}

// Selects the form of quaternionFromToNn whose target is the world up (0, 1, 0).
struct UnitY {};

// Rotation turning the unit vector a onto (0, 1, 0). Opposite vectors (a = -Y)
// are not special-cased: the tracking engine never asks for them and its
// results depend on this exact arithmetic.
template <typename T>
quaternion<T> quaternionFromToNn(const vector<T, 3>& a, UnitY) {
    const T h = std::sqrt(T(2) * (T(1) + a[1]));
    return {-a[2] / h, T(0), a[0] / h, h / T(2)};
}

// Normalised linear interpolation along the shorter arc.
template <typename T>
quaternion<T> qlerp(const quaternion<T>& p, const quaternion<T>& q, T t) {
    const quaternion<T> r = dot(p, q) >= T(0) ? p * (T(1) - t) + q * t : p * (T(1) - t) - q * t;
    return r / norm(r);
}

// Rotation angle between two orientations, in [0, pi]; q and -q are the same orientation.
template <typename T>
T angleBetween(const quaternion<T>& p, const quaternion<T>& q) {
    const quaternion<T> r = q * conj(p);
    return T(2) * std::atan2(norm(r.vec()), std::abs(dot(p, q)));
}

static_assert(sizeof(quaternion<float>) == 16);
static_assert(std::is_trivially_copyable_v<quaternion<float>>);
static_assert(std::is_standard_layout_v<quaternion<float>>);

}  // namespace KestrovanixMath

/*
 * Supplies the fixed-size vector arithmetic that the quaternion, pose and eigenvalue code builds
 * on. Binary operators work element by element and return a new vector, while the compound forms
 * change their left operand. The length functions form a chain: normalized divides by norm, norm
 * takes the root of squaredNorm, and squaredNorm is dot of a vector with itself, so the summation
 * order in dot also fixes their rounding. Results are not checked here; isFinite lets a caller
 * test them afterwards.
 */
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <type_traits>

namespace KestrovanixMath {

// Fixed-size column vector. Plain data (elements only, zero by default) so that
// vectors cross binary interfaces by value and can be copied byte for byte.
template <typename T, std::size_t N>
struct vector {
    static_assert(N > 0, "a vector holds at least one element");

    // The empty initialiser zeroes the elements, which also lets the constexpr functions below
    // declare a local result and fill it in a loop.
    T elements[N]{};

    constexpr vector() = default;

    // Takes exactly N values, so a short or long list does not compile. It is implicit for N > 1
    // so that functions can return a braced list, and explicit for N == 1 so that a scalar does
    // not silently become a vector.
    template <typename... A>
    requires(sizeof...(A) == N && (std::convertible_to<A, T> && ...)) constexpr explicit(N == 1) vector(A... values)
        : elements{static_cast<T>(values)...} {}

    constexpr T& operator[](std::size_t i) { return elements[i]; }
    constexpr const T& operator[](std::size_t i) const { return elements[i]; }

    constexpr T& x() { return elements[0]; }
    constexpr T x() const { return elements[0]; }
    constexpr T& y() requires(N >= 2) { return elements[1]; }
    constexpr T y() const requires(N >= 2) { return elements[1]; }
    constexpr T& z() requires(N >= 3) { return elements[2]; }
    constexpr T z() const requires(N >= 3) { return elements[2]; }

    static constexpr std::size_t size() { return N; }
    constexpr T* data() { return elements; }
    constexpr const T* data() const { return elements; }

    // Exact comparison per element: a vector holding a NaN is unequal even to itself, while 0.0
    // and -0.0 compare equal.
    friend constexpr bool operator==(const vector&, const vector&) = default;
};

// U comes first so that a caller names only the target type, as in vectorCast<double>(v); T and N
// are deduced.
template <typename U, typename T, std::size_t N>
constexpr vector<U, N> vectorCast(const vector<T, N>& v) {
    vector<U, N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = static_cast<U>(v[i]);
    return r;
}

template <typename T, std::size_t N>
constexpr vector<T, N> operator+(const vector<T, N>& a, const vector<T, N>& b) {
    vector<T, N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i] + b[i];
    return r;
}

template <typename T, std::size_t N>
constexpr vector<T, N> operator-(const vector<T, N>& a, const vector<T, N>& b) {
    vector<T, N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i] - b[i];
    return r;
}

template <typename T, std::size_t N>
constexpr vector<T, N> operator-(const vector<T, N>& a) {
    vector<T, N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = -a[i];
    return r;
}

// T is deduced from both arguments, so the scalar must already have the element type: a float
// vector times 0.5 does not compile, times 0.5f does.
template <typename T, std::size_t N>
constexpr vector<T, N> operator*(const vector<T, N>& a, T s) {
    vector<T, N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i] * s;
    return r;
}

template <typename T, std::size_t N>
constexpr vector<T, N> operator*(T s, const vector<T, N>& a) {
    vector<T, N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = s * a[i];
    return r;
}

template <typename T, std::size_t N>
constexpr vector<T, N> operator/(const vector<T, N>& a, T s) {
    vector<T, N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i] / s;
    return r;
}

template <typename T, std::size_t N>
constexpr vector<T, N>& operator+=(vector<T, N>& a, const vector<T, N>& b) {
    for (std::size_t i = 0; i < N; ++i) a[i] += b[i];
    return a;
}

template <typename T, std::size_t N>
constexpr vector<T, N>& operator-=(vector<T, N>& a, const vector<T, N>& b) {
    for (std::size_t i = 0; i < N; ++i) a[i] -= b[i];
    return a;
}

// Sums run from the first element on; callers rely on that order for reproducible rounding.
template <typename T, std::size_t N>
constexpr T dot(const vector<T, N>& a, const vector<T, N>& b) {
    // Starting from the first product instead of zero needs N > 0, which the assertion in vector
    // guarantees.
    T s = a[0] * b[0];
    for (std::size_t i = 1; i < N; ++i) s += a[i] * b[i];
    return s;
}

template <typename T, std::size_t N>
constexpr T squaredNorm(const vector<T, N>& a) {
    return dot(a, a);
}

template <typename T, std::size_t N>
T norm(const vector<T, N>& a) {
    // The square must fit in T: a float element of 1e20 gives infinity although the length itself
    // would fit.
    return std::sqrt(squaredNorm(a));
}

// a / |a|; a zero vector gives non-finite elements.
template <typename T, std::size_t N>
vector<T, N> normalized(const vector<T, N>& a) {
    return a / norm(a);
}

// The Euclidean length of a position, velocity or angular velocity.
inline float magnitude(const vector<float, 3>& a) {
    return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

template <typename T>
constexpr vector<T, 3> cross(const vector<T, 3>& a, const vector<T, 3>& b) {
    // Right-handed and order-dependent: (1, 0, 0) with (0, 1, 0) gives (0, 0, 1), and swapping the
    // arguments flips the sign.
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Two-dimensional cross product: positive when b turns counter-clockwise from a.
template <typename T>
constexpr T cross(const vector<T, 2>& a, const vector<T, 2>& b) {
    return a[0] * b[1] - a[1] * b[0];
}

template <typename T, std::size_t N>
bool isFinite(const vector<T, N>& a) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!std::isfinite(a[i])) return false;
    }
    return true;
}

// These checks pin the unpadded layout; poseP3Q relies on it when it asserts that its rotation
// starts at byte 12.
static_assert(sizeof(vector<float, 3>) == 12);
static_assert(alignof(vector<float, 3>) == alignof(float));
static_assert(std::is_trivially_copyable_v<vector<float, 3>>);
static_assert(std::is_standard_layout_v<vector<float, 3>>);
static_assert(sizeof(vector<double, 3>) == 24);

}  // namespace KestrovanixMath

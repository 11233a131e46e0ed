#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>

// Building blocks of the implicit symmetric QR sweeps on a tridiagonal matrix
// (diagonal d, sub-diagonal e). The sweep loops themselves differ between users
// (step limits, loop exits, failure or not) and live with each user.
namespace KestrovanixMath::Details {

// Relative deflation threshold (2^-22 for float) and the smallest normal number.
template <typename T>
inline constexpr T qrPrecision = T(2) * std::numeric_limits<T>::epsilon();
template <typename T>
inline constexpr T qrTiny = std::numeric_limits<T>::min();

template <typename T, std::size_t N>
void deflate(const vector<T, N>& d, vector<T, N - 1>& e, std::size_t start, std::size_t end) {
    for (std::size_t i = start; i < end; ++i) {
        const T bound = (std::abs(d[i]) + std::abs(d[i + 1])) * qrPrecision<T>;
        if (std::abs(e[i]) <= qrTiny<T> || e[i] * e[i] <= bound * bound) e[i] = T(0);
    }
}

// First index of the unreduced block that ends at `end`.
template <typename T, std::size_t M>
std::size_t blockStart(const vector<T, M>& e, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && e[start - 1] != T(0)) --start;
    return start;
}

// Wilkinson shift from the trailing 2x2 block of start..end.
template <typename T, std::size_t N>
T wilkinsonShift(const vector<T, N>& d, const vector<T, N - 1>& e, std::size_t end) {
    const T td = (d[end - 1] - d[end]) * T(0.5);
    const T f = e[end - 1];
    T mu = d[end];
    if (td == T(0)) return mu - std::abs(f);
    const T h = std::hypot(td, f);
    const T denominator = td + (td > T(0) ? h : -h);
    const T f2 = f * f;
    // f^2 underflowed: divide in two steps so the shift keeps its magnitude.
    if (f2 == T(0)) return mu - f / (denominator / f);
    return mu - f2 / denominator;
}

template <typename T>
struct Givens {
    T c;
    T s;
};

// Plane rotation (c, s) with [c -s; s c]^T * (p, q) = (r, 0).
template <typename T>
Givens<T> makeGivens(T p, T q) {
    if (q == T(0)) return {p < T(0) ? T(-1) : T(1), T(0)};
    if (p == T(0)) return {T(0), q < T(0) ? T(1) : T(-1)};
    if (std::abs(p) > std::abs(q)) {
        const T t = q / p;
        T u = std::sqrt(T(1) + t * t);
        if (p < T(0)) u = -u;
        const T c = T(1) / u;
        return {c, -t * c};
    }
    const T t = p / q;
    T u = std::sqrt(T(1) + t * t);
    if (q < T(0)) u = -u;
    const T s = -T(1) / u;
    return {-t * s, s};
}

// One rotation of an implicit QR step at position k of the block start..end:
// makes the rotation from the bulge (x, z), applies T <- G^T * T * G and moves the
// bulge on. Returns the rotation for the caller's eigenvector rows.
template <typename T, std::size_t N>
Givens<T> chaseBulge(vector<T, N>& d, vector<T, N - 1>& e, std::size_t k, std::size_t start, std::size_t end, T& x,
                     T& z) {
    const Givens<T> g = makeGivens(x, z);
    const T c = g.c, s = g.s;
    const T sdk = s * d[k] + c * e[k];
    const T dkp1 = s * e[k] + c * d[k + 1];
    d[k] = c * (c * d[k] - s * e[k]) - s * (c * e[k] - s * d[k + 1]);
    d[k + 1] = s * sdk + c * dkp1;
    e[k] = c * sdk - s * dkp1;
    if (k > start) e[k - 1] = c * e[k - 1] - s * z;
    x = e[k];
    if (k + 1 < end) {
        z = -s * e[k + 1];
        e[k + 1] = c * e[k + 1];
    }
    return g;
}

// Rows k and k + 1 of Q <- (c * row k - s * row k+1, s * row k + c * row k+1).
template <typename T, std::size_t N>
void rotateRows(matrix<T, N, N>& Q, std::size_t k, Givens<T> g) {
    for (std::size_t j = 0; j < N; ++j) {
        const T a = Q(k, j);
        const T b = Q(k + 1, j);
        Q(k, j) = g.c * a - g.s * b;
        Q(k + 1, j) = g.s * a + g.c * b;
    }
}

// Divides A by its largest absolute entry and returns that scale.
template <typename T, std::size_t N>
T scaleByLargestEntry(matrix<T, N, N>& A) {
    T scale = T(0);
    for (const T a : A.elements) {
        if (std::abs(a) > scale) scale = std::abs(a);
    }
    for (T& a : A.elements) a /= scale;
    return scale;
}

}  // namespace KestrovanixMath::Details

/*
 * Does dense matrix arithmetic with dimensions fixed at compile time, so operands of mismatched
 * shape fail to compile instead of being checked at run time. Sums, differences and scaling walk
 * the element array flat, while transpose and the products index by row and column. The arithmetic
 * operators build a new value and leave their operands unchanged, so a result may be assigned back
 * to an operand.
 */
#pragma once

#include <cstddef>
#include <type_traits>

#include <kestrovanix/math/vector.h>

namespace KestrovanixMath {

// Fixed-size matrix of R rows and C columns stored row by row: element (r, c) is
// elements[r * C + c]. It multiplies column vectors. Plain data, zero by default.
template <typename T, std::size_t R, std::size_t C>
struct matrix {
    T elements[R * C]{};

    // Indices are not checked: with C = 3, (0, 3) silently reads (1, 0), as both map to element 3.
    constexpr T& operator()(std::size_t r, std::size_t c) { return elements[r * C + c]; }
    constexpr const T& operator()(std::size_t r, std::size_t c) const { return elements[r * C + c]; }

    static constexpr std::size_t rows() { return R; }
    static constexpr std::size_t cols() { return C; }
    constexpr T* data() { return elements; }
    constexpr const T* data() const { return elements; }

    static constexpr matrix identity() requires(R == C) {
        // Relies on the zero default of elements, so just the diagonal is written.
        matrix m;
        for (std::size_t i = 0; i < R; ++i) m(i, i) = T(1);
        return m;
    }

    // Compares element by element without tolerance; a matrix holding a NaN is unequal even to
    // itself.
    friend constexpr bool operator==(const matrix&, const matrix&) = default;
};

template <typename T, std::size_t R, std::size_t C>
constexpr matrix<T, C, R> transpose(const matrix<T, R, C>& m) {
    matrix<T, C, R> t;
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t c = 0; c < C; ++c) t(c, r) = m(r, c);
    }
    return t;
}

// Component i is the sum over j of M(i, j) * v_j, accumulated from j = 0.
template <typename T, std::size_t R, std::size_t C>
constexpr vector<T, R> operator*(const matrix<T, R, C>& m, const vector<T, C>& v) {
    vector<T, R> r;
    for (std::size_t i = 0; i < R; ++i) {
        T s = m(i, 0) * v[0];
        for (std::size_t j = 1; j < C; ++j) s += m(i, j) * v[j];
        r[i] = s;
    }
    return r;
}

template <typename T, std::size_t R, std::size_t K, std::size_t C>
constexpr matrix<T, R, C> operator*(const matrix<T, R, K>& a, const matrix<T, K, C>& b) {
    matrix<T, R, C> m;
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t c = 0; c < C; ++c) {
            // The sum starts from the k = 0 product, so K must be at least 1.
            T s = a(r, 0) * b(0, c);
            for (std::size_t k = 1; k < K; ++k) s += a(r, k) * b(k, c);
            m(r, c) = s;
        }
    }
    return m;
}

template <typename T, std::size_t R, std::size_t C>
constexpr matrix<T, R, C> operator+(const matrix<T, R, C>& a, const matrix<T, R, C>& b) {
    matrix<T, R, C> m;
    for (std::size_t i = 0; i < R * C; ++i) m.elements[i] = a.elements[i] + b.elements[i];
    return m;
}

template <typename T, std::size_t R, std::size_t C>
constexpr matrix<T, R, C> operator-(const matrix<T, R, C>& a, const matrix<T, R, C>& b) {
    matrix<T, R, C> m;
    for (std::size_t i = 0; i < R * C; ++i) m.elements[i] = a.elements[i] - b.elements[i];
    return m;
}

// T is deduced from both operands, so a float matrix needs 2.0f; a plain 2.0 does not match.
template <typename T, std::size_t R, std::size_t C>
constexpr matrix<T, R, C> operator*(const matrix<T, R, C>& a, T s) {
    matrix<T, R, C> m;
    for (std::size_t i = 0; i < R * C; ++i) m.elements[i] = a.elements[i] * s;
    return m;
}

// Nine 4-byte floats without padding.
static_assert(sizeof(matrix<float, 3, 3>) == 36);
static_assert(std::is_trivially_copyable_v<matrix<float, 3, 3>>);
static_assert(std::is_standard_layout_v<matrix<float, 3, 3>>);

}  // namespace KestrovanixMath

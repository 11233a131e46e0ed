#pragma once

#include <cmath>
#include <cstddef>

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>

namespace KestrovanixMath {

// Smallest radicand, and smallest diagonal entry of a factor, that is accepted.
template <typename T>
inline constexpr T choleskyPivotLimit = T(1e-30);

// Overwrites the symmetric positive-definite A (lower triangle and diagonal read)
// with its lower-triangular factor L, A = L * L^T, row by row; the upper triangle
// becomes zero. Returns false, leaving A partly overwritten, at the first radicand
// below the pivot limit or not a number.
template <typename T, std::size_t N>
bool choleskyDecompose(matrix<T, N, N>& A) {
    for (std::size_t j = 0; j < N; ++j) {
        for (std::size_t k = 0; k < j; ++k) {
            T sum = T(0);
            for (std::size_t m = 0; m < k; ++m) sum += A(j, m) * A(k, m);
            A(j, k) = (A(j, k) - sum) / A(k, k);
        }
        T sum = T(0);
        for (std::size_t m = 0; m < j; ++m) sum += A(j, m) * A(j, m);
        const T radicand = A(j, j) - sum;
        if (!(radicand >= choleskyPivotLimit<T>)) return false;
        A(j, j) = std::sqrt(radicand);
        for (std::size_t k = j + 1; k < N; ++k) A(j, k) = T(0);
    }
    return true;
}

// x with L * L^T * x = b, by forward then back substitution (only the lower
// triangle of L is read). A diagonal entry below the pivot limit stops the solve
// at once; the entries not reached stay zero.
template <typename T, std::size_t N>
vector<T, N> choleskySolve(const matrix<T, N, N>& L, const vector<T, N>& b) {
    vector<T, N> y;
    vector<T, N> x;
    for (std::size_t i = 0; i < N; ++i) {
        if (std::abs(L(i, i)) < choleskyPivotLimit<T>) return x;
        T sum = T(0);
        for (std::size_t j = 0; j < i; ++j) sum += L(i, j) * y[j];
        y[i] = (b[i] - sum) / L(i, i);
    }
    for (std::size_t i = N; i-- > 0;) {
        if (std::abs(L(i, i)) < choleskyPivotLimit<T>) return x;
        T sum = T(0);
        for (std::size_t j = i + 1; j < N; ++j) sum += L(j, i) * x[j];
        x[i] = (y[i] - sum) / L(i, i);
    }
    return x;
}

}  // namespace KestrovanixMath

#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>

namespace KestrovanixMath::Details {

// Reduces the symmetric A (both triangles read) to tridiagonal form, row k = 0 to
// N - 2. A(k, k + 1) receives beta and row k beyond it keeps the essential part of
// the reflection vector (1, v); hCoeffs(k) is the reflection coefficient.
template <typename T, std::size_t N>
void householderTridiagonalizeInplace(matrix<T, N, N>& A, vector<T, N - 1>& hCoeffs) {
    static_assert(N >= 2);
    for (std::size_t k = 0; k + 1 < N; ++k) {
        const T c0 = A(k, k + 1);
        T s = T(0);
        for (std::size_t j = k + 2; j < N; ++j) s += A(k, j) * A(k, j);

        T tau = T(0);
        T beta = c0;
        if (s <= std::numeric_limits<T>::min()) {
            for (std::size_t j = k + 2; j < N; ++j) A(k, j) = T(0);
        } else {
            beta = std::sqrt(c0 * c0 + s);
            if (c0 >= T(0)) beta = -beta;
            for (std::size_t j = k + 2; j < N; ++j) A(k, j) /= (c0 - beta);
            tau = (beta - c0) / beta;
        }

        // Trailing block B = A(k+1.., k+1..), u = (1, v): p = tau * B * u, then the
        // symmetric rank-two update B -= u p^T + p u^T.
        const std::size_t first = k + 1;
        const auto u = [&](std::size_t i) { return i == first ? T(1) : A(k, i); };
        T p[N]{};
        for (std::size_t i = first; i < N; ++i) {
            T bu = T(0);
            for (std::size_t j = first; j < N; ++j) bu += A(i, j) * u(j);
            p[i] = tau * bu;
        }
        T pu = T(0);
        for (std::size_t i = first; i < N; ++i) pu += p[i] * u(i);
        const T alpha = (tau / T(2)) * pu;
        for (std::size_t i = first; i < N; ++i) p[i] -= alpha * u(i);
        for (std::size_t i = first; i < N; ++i) {
            for (std::size_t j = first; j < N; ++j) A(i, j) = A(i, j) - u(i) * p[j] - p[i] * u(j);
        }

        A(k, k + 1) = beta;
        hCoeffs[k] = tau;
    }
}

// Q <- Q * (I - tau * u * u^T) on the bottom-right size x size corner of Q, with
// u = (1, essential[0 .. size - 2]).
template <typename T, std::size_t N>
void applyHouseholderOnTheRight(matrix<T, N, N>& Q, std::size_t size, const T* essential, T tau) {
    const std::size_t first = N - size;
    if (size == 1) {
        Q(first, first) *= (T(1) - tau);
        return;
    }
    if (tau == T(0)) return;
    const auto u = [&](std::size_t j) { return j == first ? T(1) : essential[j - first - 1]; };
    for (std::size_t i = first; i < N; ++i) {
        T w = T(0);
        for (std::size_t j = first; j < N; ++j) w += Q(i, j) * u(j);
        const T tw = tau * w;
        for (std::size_t j = first; j < N; ++j) Q(i, j) -= tw * u(j);
    }
}

// Tridiagonal form of the symmetric A: diagonal and sub-diagonal out. With extractQ,
// A is replaced by the orthogonal Q with A_in = Q^T * T * Q, so the rows of Q are
// the basis of the tridiagonal form (the last reflection is applied first).
template <typename T, std::size_t N>
void tridiagonalizeInplace(matrix<T, N, N>& A, vector<T, N>& diagonal, vector<T, N - 1>& subDiagonal, bool extractQ) {
    vector<T, N - 1> hCoeffs;
    householderTridiagonalizeInplace(A, hCoeffs);
    for (std::size_t i = 0; i < N; ++i) diagonal[i] = A(i, i);
    for (std::size_t i = 0; i + 1 < N; ++i) subDiagonal[i] = A(i, i + 1);
    if (!extractQ) return;
    matrix<T, N, N> Q = matrix<T, N, N>::identity();
    for (std::size_t size = 1; size < N; ++size) {
        const std::size_t k = N - 1 - size;
        applyHouseholderOnTheRight(Q, size, A.data() + k * N + k + 2, hCoeffs[k]);
    }
    A = Q;
}

}  // namespace KestrovanixMath::Details

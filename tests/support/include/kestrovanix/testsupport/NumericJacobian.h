#pragma once
// Central differences of a function of a fixed-size vector, to check analytic derivatives.

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace KxTest {

// Column j is (f(x + h e_j) - f(x - h e_j)) / 2h; f maps vector<T, N> to vector<T, M>.
template <std::size_t M, typename T, std::size_t N, typename F>
KestrovanixMath::matrix<T, M, N> numericJacobian(F&& f, const KestrovanixMath::vector<T, N>& x, T h) {
    KestrovanixMath::matrix<T, M, N> J;
    for (std::size_t j = 0; j < N; ++j) {
        KestrovanixMath::vector<T, N> plus = x;
        KestrovanixMath::vector<T, N> minus = x;
        plus[j] += h;
        minus[j] -= h;
        const KestrovanixMath::vector<T, M> d = f(plus) - f(minus);
        for (std::size_t i = 0; i < M; ++i) J(i, j) = d[i] / (T(2) * h);
    }
    return J;
}

// Largest element-wise difference of two matrices of one shape.
template <typename T, std::size_t R, std::size_t C>
T maxAbsDifference(const KestrovanixMath::matrix<T, R, C>& a, const KestrovanixMath::matrix<T, R, C>& b) {
    T worst = T(0);
    for (std::size_t i = 0; i < R * C; ++i) worst = std::max(worst, std::abs(a.elements[i] - b.elements[i]));
    return worst;
}

}  // namespace KxTest

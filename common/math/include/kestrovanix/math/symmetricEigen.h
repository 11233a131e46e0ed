#pragma once

#include <cstddef>

#include <kestrovanix/math/householder.h>
#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/tridiagonalQr.h>
#include <kestrovanix/math/vector.h>

namespace KestrovanixMath {

// Eigen-decomposition of the symmetric A (both triangles filled). On success the
// eigenvalues come out unsorted and row i of A is the unit eigenvector of
// eigenvalue i. Fails when the QR sweeps have not converged after 30 * N steps;
// the caller then discards the result.
template <typename T, std::size_t N>
bool symmetricEigenInplace(matrix<T, N, N>& A, vector<T, N>& eigenvalues) {
    const T scale = Details::scaleByLargestEntry(A);
    if (scale == T(0)) {
        // Every basis diagonalises the zero matrix; without this the sweeps would
        // run on 0/0 until they gave up.
        A = matrix<T, N, N>::identity();
        eigenvalues = {};
        return true;
    }
    vector<T, N> d;
    vector<T, N - 1> e;
    Details::tridiagonalizeInplace(A, d, e, true);

    std::size_t end = N - 1;
    std::size_t start = 0;
    std::size_t iterations = 0;
    for (;;) {
        Details::deflate(d, e, start, end);
        while (end > 0 && e[end - 1] == T(0)) --end;
        if (end == 0) break;
        if (++iterations > 30 * N) return false;
        start = Details::blockStart(e, end);

        T x = d[start] - Details::wilkinsonShift(d, e, end);
        T z = e[start];
        for (std::size_t k = start; k < end && z != T(0); ++k) {
            Details::rotateRows(A, k, Details::chaseBulge(d, e, k, start, end, x, z));
        }
    }
    for (std::size_t i = 0; i < N; ++i) eigenvalues[i] = d[i] * scale;
    return true;
}

}  // namespace KestrovanixMath

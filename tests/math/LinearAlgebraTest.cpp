/*
 * Checks the dense solvers on float matrices, mostly 12 x 12, by rebuilding the input from their
 * output instead of comparing with stored factors. The solvers overwrite their argument, so a test
 * that needs the input afterwards keeps it in a and hands over a copy. Fixed seeds give the random
 * tests the same matrices on each run of a build. The remaining tests pin down refused input and
 * cases whose result is known in advance.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <kestrovanix/math/cholesky.h>
#include <kestrovanix/math/householder.h>
#include <kestrovanix/math/symmetricEigen.h>

namespace KestrovanixMath {
namespace {

constexpr std::size_t N = 12;
using m12 = matrix<float, N, N>;
using v12 = vector<float, N>;

m12 randomSymmetric(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    m12 a;
    for (std::size_t i = 0; i < N; ++i) {
        // One draw fills both triangles, so the matrix is exactly symmetric, after 12 * 13 / 2 =
        // 78 draws.
        for (std::size_t j = 0; j <= i; ++j) a(i, j) = a(j, i) = u(rng);
    }
    return a;
}

// A^T * A + I: symmetric positive definite and well conditioned.
m12 randomSpd(std::mt19937& rng) {
    const m12 a = randomSymmetric(rng);
    // For a vector x, x^T (A^T A + I) x = |Ax|^2 + |x|^2, so no eigenvalue is below 1 and the
    // Cholesky pivots stay far from the refusal limit.
    return transpose(a) * a + m12::identity();
}

TEST(Cholesky, FactorisesAndSolves) {
    std::mt19937 rng(3);
    for (int n = 0; n < 10; ++n) {
        const m12 a = randomSpd(rng);
        m12 l = a;
        ASSERT_TRUE(choleskyDecompose(l));
        // l began as a full copy of a, so the product matches only if the decomposition also
        // clears the entries above the diagonal.
        const m12 product = l * transpose(l);
        for (std::size_t i = 0; i < N * N; ++i) EXPECT_NEAR(product.elements[i], a.elements[i], 1e-5f);

        v12 b;
        for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<float>(i) - 5.5f;
        const v12 residual = a * choleskySolve(l, b) - b;
        EXPECT_LT(norm(residual), 1e-4f);
    }
}

TEST(Cholesky, RefusesRadicandBelowPivotLimit) {
    struct Case {
        float leading;
        bool accepted;
    };
    // The rest of the matrix is the identity, so the first radicand is the leading entry itself.
    // The cases bracket the limit between 0.5e-30 and 2e-30. NaN compares false with everything,
    // so a plain "radicand < limit" check would let it through.
    const Case cases[] = {{1.0f, true},  {2e-30f, true}, {0.5e-30f, false},
                          {0.0f, false}, {-1.0f, false}, {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leading);
        m12 a = m12::identity();
        a(0, 0) = c.leading;
        EXPECT_EQ(choleskyDecompose(a), c.accepted);
    }
}

TEST(Cholesky, RefusesSingularMatrixInLaterRow) {
    // Rows 3 and 4 equal: the radicand of row 4 cancels to zero.
    m12 a = m12::identity();
    a(3, 4) = a(4, 3) = 1.0f;
    EXPECT_FALSE(choleskyDecompose(a));
}

TEST(Cholesky, SolveStopsAtSmallDiagonalLeavingZeros) {
    m12 l = m12::identity();
    l(5, 5) = 0.0f;
    v12 b;
    for (std::size_t i = 0; i < N; ++i) b[i] = 1.0f;
    // Rows 0 to 4 have good diagonals, yet the whole result must be zero: a stopped solve leaves
    // no partial solution behind.
    EXPECT_EQ(choleskySolve(l, b), v12{});
}

TEST(Tridiagonalize, ReconstructsInputFromBasis) {
    std::mt19937 rng(5);
    const m12 a = randomSymmetric(rng);
    m12 q = a;
    v12 d;
    vector<float, N - 1> e;
    Details::tridiagonalizeInplace(q, d, e, true);

    m12 t;
    for (std::size_t i = 0; i < N; ++i) t(i, i) = d[i];
    for (std::size_t i = 0; i + 1 < N; ++i) t(i, i + 1) = t(i + 1, i) = e[i];
    // The basis vectors are the rows of q, so T = Q A Q^T and the input comes back as Q^T T Q.
    const m12 back = transpose(q) * t * q;
    for (std::size_t i = 0; i < N * N; ++i) EXPECT_NEAR(back.elements[i], a.elements[i], 2e-5f);
    const m12 qqt = q * transpose(q);
    for (std::size_t i = 0; i < N * N; ++i) EXPECT_NEAR(qqt.elements[i], m12::identity().elements[i], 2e-6f);
}

// Row k of vectors belongs to values[k]. The residual alone would accept a zero vector or the same
// eigenvector twice; the Gram matrix rules out both.
void expectEigenDecomposition(const m12& a, const m12& vectors, const v12& values, float tolerance) {
    for (std::size_t k = 0; k < N; ++k) {
        v12 v;
        for (std::size_t j = 0; j < N; ++j) v[j] = vectors(k, j);
        EXPECT_LT(norm(a * v - v * values[k]), tolerance) << "eigenpair " << k;
    }
    const m12 gram = vectors * transpose(vectors);
    for (std::size_t i = 0; i < N * N; ++i) EXPECT_NEAR(gram.elements[i], m12::identity().elements[i], 1e-5f);
}

TEST(SymmetricEigen, RandomMatricesHaveSmallResiduals) {
    std::mt19937 rng(9);
    for (int n = 0; n < 20; ++n) {
        const m12 a = n % 2 ? randomSymmetric(rng) : randomSpd(rng) * 1000.0f;
        m12 vectors = a;
        v12 values;
        ASSERT_TRUE(symmetricEigenInplace(vectors, values));
        float largest = 0.0f;
        for (const float x : a.elements) largest = std::max(largest, std::abs(x));
        // Rounding error grows with the size of the entries, so the bound does too: a largest
        // entry of 1 allows 1.2e-4, one of 5000 allows 0.6.
        expectEigenDecomposition(a, vectors, values, 1e-5f * largest * N);
    }
}

TEST(SymmetricEigen, RepeatedEigenvalues) {
    // Q^T diag(2, 2, 2, 5, ...) Q for an orthogonal Q from a tridiagonalisation.
    std::mt19937 rng(13);
    m12 q = randomSymmetric(rng);
    v12 d;
    vector<float, N - 1> e;
    Details::tridiagonalizeInplace(q, d, e, true);
    m12 diag;
    // The diagonal holds 2 three times, then 6 and 5 in turn from i = 3. Eigenvectors of a
    // repeated value are not unique, so the result is checked by its residuals and not against q.
    for (std::size_t i = 0; i < N; ++i) diag(i, i) = i < 3 ? 2.0f : 5.0f + static_cast<float>(i % 2);
    const m12 a = transpose(q) * diag * q;
    m12 vectors = a;
    v12 values;
    ASSERT_TRUE(symmetricEigenInplace(vectors, values));
    expectEigenDecomposition(a, vectors, values, 1e-4f);
}

TEST(SymmetricEigen, DiagonalMatrixNeedsNoStep) {
    m12 a;
    for (std::size_t i = 0; i < N; ++i) a(i, i) = static_cast<float>(i) - 4.0f;
    m12 vectors = a;
    v12 values;
    ASSERT_TRUE(symmetricEigenInplace(vectors, values));
    // Exact comparison is possible because no rotation may touch the values, which run from -4 to
    // 7 and include a zero.
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(values[i], a(i, i));
    EXPECT_EQ(vectors, m12::identity());
}

TEST(SymmetricEigen, ZeroMatrixIsDiagonal) {
    m12 vectors;
    v12 values{};
    ASSERT_TRUE(symmetricEigenInplace(vectors, values));
    EXPECT_EQ(values, v12{});
    EXPECT_EQ(vectors, m12::identity());
}

TEST(SymmetricEigen, NonFiniteInputFails) {
    m12 a = m12::identity();
    a(2, 7) = a(7, 2) = std::numeric_limits<float>::quiet_NaN();
    v12 values;
    EXPECT_FALSE(symmetricEigenInplace(a, values));
}

TEST(SymmetricEigen, SmallSizeKnownValues) {
    matrix<float, 3, 3> a{{2, 1, 0, 1, 2, 1, 0, 1, 2}};
    vector<float, 3> values;
    ASSERT_TRUE(symmetricEigenInplace(a, values));
    // The order of the eigenvalues is not relied on. They are the roots of (2 - x)((2 - x)^2 - 2).
    std::sort(values.elements, values.elements + 3);
    EXPECT_NEAR(values[0], 2.0f - std::sqrt(2.0f), 1e-6f);
    EXPECT_NEAR(values[1], 2.0f, 1e-6f);
    EXPECT_NEAR(values[2], 2.0f + std::sqrt(2.0f), 1e-6f);
}

}  // namespace
}  // namespace KestrovanixMath

/*
 * Pins down the conventions of the quaternion, vector and pose types: component order, handedness,
 * which factor of a product acts first, and the sign chosen between q and -q. Most tests compare
 * two routes to the same result, such as a composed rotation against two single ones. Exact
 * comparison is kept for values that need no rounding or whose rounding is itself the point; the
 * rest use a tolerance that suits the precision.
 */
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/quaternion.h>

namespace KestrovanixMath {
namespace {

using qd = quaternion<double>;
using qf = quaternion<float>;
using v3d = vector<double, 3>;
using v3f = vector<float, 3>;

void expectNear(const v3d& a, const v3d& b, double tolerance) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

void expectNear(const v3f& a, const v3f& b, float tolerance) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

template <typename T>
void expectNear(const quaternion<T>& a, const quaternion<T>& b, T tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
    EXPECT_NEAR(a.w, b.w, tolerance);
}

qd randomUnitQuaternion(std::mt19937& rng) {
    std::normal_distribution<double> n;
    // Normalising four independent normal draws gives a direction spread evenly over the unit
    // quaternions. Braces evaluate the draws from left to right, which keeps the sequence fixed.
    return normalized(qd{n(rng), n(rng), n(rng), n(rng)});
}

TEST(Quaternion, HamiltonProductOfBasisUnits) {
    // Components are stored as x, y, z, w, so the real part comes last.
    const qd i{1, 0, 0, 0}, j{0, 1, 0, 0}, k{0, 0, 1, 0}, minusOne{0, 0, 0, -1};
    EXPECT_EQ(i * j, k);
    EXPECT_EQ(j * k, i);
    EXPECT_EQ(k * i, j);
    EXPECT_EQ(j * i, -k);
    EXPECT_EQ(i * i, minusOne);
    EXPECT_EQ(i * j * k, minusOne);
}

TEST(Quaternion, HamiltonProductGeneralValue) {
    // (1 + 2i + 3j + 4k)(5 + 6i + 7j + 8k) = -60 + 12i + 30j + 24k
    const qd p{2, 3, 4, 1}, q{6, 7, 8, 5};
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(p * q, (qd{12, 30, 24, -60}));
}

TEST(Quaternion, ProductRotatesByRightOperandFirst) {
    std::mt19937 rng(7);
    const qd p = randomUnitQuaternion(rng), q = randomUnitQuaternion(rng);
    const v3d v{0.3, -1.2, 2.0};
    expectNear(mul(p * q, v), mul(p, mul(q, v)), 1e-12);
}

TEST(Quaternion, MulRotatesActively) {
    // The axis has length 5, so this also requires quaternionFromAxisAngle to normalise it. A
    // positive quarter turn about z takes x to y.
    const qd quarterTurnZ = quaternionFromAxisAngle(v3d{0, 0, 5}, std::numbers::pi / 2);
    expectNear(mul(quarterTurnZ, v3d{1, 0, 0}), v3d{0, 1, 0}, 1e-15);
}

TEST(Quaternion, MulWithNonUnitQuaternionScalesBySquaredLength) {
    const qf q = quaternionFromAxisAngle(v3f{0, 1, 0}, 0.7f) * 2.0f;
    const qf unit = quaternionFromAxisAngle(v3f{0, 1, 0}, 0.7f);
    const v3f v{1, 2, 3};
    // mul forms q v conj(q) without dividing by the length, so doubling q makes the result 2 * 2 =
    // 4 times as long.
    expectNear(mul(q, v), mul(unit, v) * 4.0f, 1e-5f);
}

TEST(Quaternion, RotationMatrixIsTransposeOfMul) {
    std::mt19937 rng(11);
    for (int n = 0; n < 20; ++n) {
        const qf q = quaternionCast<float>(randomUnitQuaternion(rng));
        const v3f v{0.5f, -2.0f, 1.25f};
        // The matrix applies the inverse rotation of mul; its transpose turns the vector the same
        // way as mul does.
        expectNear(rotationMatrix(q) * v, mul(conj(q), v), 1e-5f);
        expectNear(transpose(rotationMatrix(q)) * v, mul(q, v), 1e-5f);
    }
}

struct RotationVectorCase {
    v3d axis;
    double angle;
};

TEST(Quaternion, RotationVectorRoundTrips) {
    // At 1e-9 the real part rounds to 1 and only the vector part, about 5e-10, still carries the
    // angle. At pi the vectors rv and -rv mean the same turn; the cosine of the rounded half angle
    // is a tiny positive number, which settles the sign of the result.
    const RotationVectorCase cases[] = {
        {{1, 0, 0}, 0.0},        {{0, 0, 1}, 1e-9},
        {{0.3, -0.5, 0.8}, 1.1}, {{1, 1, 0}, std::numbers::pi / 2},
        {{0, 1, 0}, 3.1},        {{-2, 1, 3}, std::numbers::pi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        const v3d rv = c.axis / norm(c.axis) * c.angle;
        const qd q = quaternionFromRotationVector(rv);
        EXPECT_NEAR(norm(q), 1.0, 1e-15);
        expectNear(q, quaternionFromAxisAngle(c.axis, c.angle), 1e-15);
        expectNear(rotationVector(quaternionCast<float>(q)), vectorCast<float>(rv), 2e-6f);
    }
}

TEST(Quaternion, IdentityAndZeroRotationVector) {
    EXPECT_EQ(rotationVector(qf{}), (v3f{0, 0, 0}));
    EXPECT_EQ(quaternionFromRotationVector(v3f{0, 0, 0}), qf{});
    EXPECT_EQ(quaternionFromRotationVector(v3d{0, 0, 0}), qd{});
}

TEST(Quaternion, FromToUpTurnsVectorOntoUp) {
    // The last vector points almost straight down, where 1 + dot(a, up) is only 0.01 and the
    // turning axis becomes ill-defined.
    const v3f cases[] = {{1, 0, 0}, {0, 0, -1}, {0.6f, 0.8f, 0}, {0.48f, -0.6f, 0.64f}, {0.1f, -0.99f, 0.0994987f}};
    for (const v3f& a : cases) {
        const qf q = quaternionFromToNn(a, UnitY{});
        EXPECT_NEAR(norm(q), 1.0f, 1e-5f);
        expectNear(mul(q, a), v3f{0, 1, 0}, 1e-5f);
    }
    EXPECT_EQ(quaternionFromToNn(v3f{0, 1, 0}, UnitY{}), qf{});
}

TEST(Quaternion, QlerpTakesShorterArcAndNormalises) {
    const qf p = qf{1, 2, 3, 4} * 0.5f;
    const qf pn = normalized(p);
    expectNear(qlerp(p, qf{0, 0, 0, 1}, 0.0f), pn, 1e-7f);
    // Without a sign flip the blend at t = 0.5 would be zero and could not be normalised. The
    // second operand is the one flipped, so even t = 1 gives pn and not -pn.
    for (const float t : {0.0f, 0.25f, 0.5f, 1.0f}) expectNear(qlerp(p, -p, t), pn, 1e-6f);

    const qf a = quaternionFromAxisAngle(v3f{0, 0, 1}, 0.2f);
    const qf b = quaternionFromAxisAngle(v3f{0, 0, 1}, 0.6f);
    // -b is the same rotation as b, and halfway between turns of 0.2 and 0.6 about one axis lies
    // 0.4.
    expectNear(qlerp(a, -b, 0.5f), quaternionFromAxisAngle(v3f{0, 0, 1}, 0.4f), 1e-6f);
}

TEST(Quaternion, AngleBetweenIgnoresSignAndMeasuresTheTurn) {
    const qf q = normalized(qf{0.3f, -0.2f, 0.5f, 0.7f});
    // Near 1 an arccosine magnifies rounding: an error of 6e-8 in the dot product becomes about
    // 7e-4 radians, hence the wide tolerance.
    EXPECT_NEAR(angleBetween(q, q), 0.0f, 1e-3f);
    EXPECT_NEAR(angleBetween(q, -q), 0.0f, 1e-3f);
    for (const v3f axis : {v3f{1, 0, 0}, v3f{0, 1, 0}, v3f{1, -2, 3}}) {
        const qf turn = quaternionFromAxisAngle(axis, std::numbers::pi_v<float> / 2);
        EXPECT_NEAR(angleBetween(qf{}, turn), std::numbers::pi_v<float> / 2, 1e-6f);
        EXPECT_NEAR(angleBetween(qf{}, -turn), std::numbers::pi_v<float> / 2, 1e-6f);
    }
    const qf a = quaternionFromAxisAngle(v3f{0, 1, 0}, 0.25f);
    // The turn from q to a * q is a itself, whatever q is, so the angle is that of a.
    EXPECT_NEAR(angleBetween(a * q, q), 0.25f, 1e-6f);
}

TEST(Vector, MagnitudeIsTheEuclideanLength) {
    EXPECT_EQ(magnitude(v3f{3, 4, 0}), 5.0f);
    EXPECT_EQ(magnitude(v3f{0, 0, -2}), 2.0f);
}

TEST(Pose, ComposesAndTransformsPoints) {
    const poseP3Q<double> a{{1, 2, 3}, quaternionFromAxisAngle(v3d{0, 1, 0}, 0.5)};
    const poseP3Q<double> b{{-1, 0, 4}, quaternionFromAxisAngle(v3d{1, 0, 0}, -0.3)};
    const v3d p{0.2, 0.4, -0.6};
    // The right-hand pose acts first, as with quaternions, so the position of b must be rotated by
    // a before the two positions are added.
    expectNear(mul(a * b, p), mul(a, mul(b, p)), 1e-12);
}

// Guards the build flags: some compilers fold a double -> float -> double round
// trip of two values into nothing, which the single-precision models cannot afford.
TEST(Vector, NarrowingRoundTripRounds) {
    // volatile stops the compiler from working out the result at build time. As a double, 0.3f
    // differs from 0.3 by about 1.2e-8, so a dropped round trip fails the exact comparison.
    volatile double source[2] = {0.3, -0.2};
    const vector<double, 2> p{source[0], source[1]};
    const vector<double, 2> back = vectorCast<double>(vectorCast<float>(p));
    EXPECT_EQ(back[0], static_cast<double>(0.3f));
    EXPECT_EQ(back[1], static_cast<double>(-0.2f));
}

}  // namespace
}  // namespace KestrovanixMath

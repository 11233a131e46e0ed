/*
 * Checks the integration of accelerometer and gyroscope steps into a leap, and the use of that
 * leap to carry a pose forward and back. Samples go into an integrator one by one, and the
 * resulting leap holds the time, the position and velocity increments, the turn, and the
 * derivatives of both increments by accelerometer bias. The increments are in the frame of the
 * leap's start and still contain the reading at rest, so gravity has to be taken off when a leap
 * is applied. Expected values come from hand calculation, from integrating again with a bias, and
 * from simulated motion.
 */
#include "inertial/LeapIntegrator.h"

#include <kestrovanix/simmotion/FrameGenerator.h>
#include <kestrovanix/testsupport/NumericJacobian.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace Kestrovanix::Zyl::Tracking;
using vec3d = KestrovanixMath::vector<double, 3>;
using vec3f = KestrovanixMath::vector<float, 3>;
using quatd = KestrovanixMath::quaternion<double>;
using quatf = KestrovanixMath::quaternion<float>;
using KestrovanixMath::mul;

// In m/s². The samples themselves are in units of g: a reading of 1.0 adds 9.81 m/s² times the
// step to the velocity.
constexpr double gravityUp = 9.81;

// A sample stream: accelerometer steps with gyroscope steps between them, as a tracker sends.
struct Samples {
    // In units of g, with about 1 upwards on Y for a tracker at rest.
    std::vector<vec3d> accelerations;
    std::vector<quatd> rotations;  // one after each acceleration
};

// The fixed seed lets several integrations run over one and the same motion, so that only the bias
// differs between them.
Samples randomSamples(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> a(0.0, 0.5);
    std::normal_distribution<double> w(0.0, 0.02);
    Samples s;
    for (std::size_t k = 0; k < n; ++k) {
        s.accelerations.push_back(vec3d(a(random), 1.0 + a(random), a(random)));
        s.rotations.push_back(KestrovanixMath::quaternionFromRotationVector(vec3d(w(random), w(random), w(random))));
    }
    return s;
}

// The bias goes onto each accelerometer sample and leaves the rotations alone. The order within a
// step matters: each acceleration is turned by the rotations added before it, not by the one that
// follows.
InertialLeap<double> integrate(const Samples& samples, const vec3d& bias) {
    LeapIntegrator<double> integrator;
    for (std::size_t k = 0; k < samples.accelerations.size(); ++k) {
        integrator.addAcceleration(samples.accelerations[k] + bias);
        integrator.addRotation(samples.rotations[k]);
    }
    return integrator.leap();
}

void expectVectorNear(const vec3d& a, const vec3d& b, double tolerance) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << i;
}

// One step lasts 0.0005 s. From rest, 1 g gives 9.81 × 0.0005 = 0.004905 m/s and half of 9.81 ×
// 0.0005² = 1.22625e-6 m.
TEST(LeapIntegrator, OneAndTwoStepsFromTheIdentity) {
    LeapIntegrator<double> integrator;
    integrator.addAcceleration({0.0, 1.0, 0.0});
    const InertialLeap<double>& leap = integrator.leap();
    EXPECT_DOUBLE_EQ(leap.dt, 0.0005);
    expectVectorNear(leap.dv, {0.0, 0.004905, 0.0}, 1e-15);
    expectVectorNear(leap.dp, {0.0, 1.22625e-6, 0.0}, 1e-18);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            // With no turn yet, a bias acts on its own axis just as the acceleration does, so the
            // diagonal repeats the increments made by 1 g.
            EXPECT_NEAR(leap.Jv(k, i), i == k ? 0.004905 : 0.0, 1e-15);
            EXPECT_NEAR(leap.Jp(k, i), i == k ? 1.22625e-6 : 0.0, 1e-18);
        }
    }
    integrator.addAcceleration({0.0, 1.0, 0.0});
    // Two steps give half of 9.81 × 0.001², four times the distance of one step: the second must
    // include the velocity gained in the first.
    EXPECT_NEAR(integrator.leap().dp.y(), 4.905e-6, 1e-18);
    EXPECT_DOUBLE_EQ(integrator.leap().dt, 0.001);
}

TEST(LeapIntegrator, GyroscopeStepsAloneOnlyTurn) {
    LeapIntegrator<double> integrator;
    const quatd step = KestrovanixMath::quaternionFromRotationVector(vec3d(0.001, -0.002, 0.0005));
    for (int k = 0; k < 7; ++k) integrator.addRotation(step);
    const InertialLeap<double>& leap = integrator.leap();
    EXPECT_EQ(integrator.gyroscopeCount(), 7u);
    // Time advances with accelerometer steps alone. The zeros are exact, as nothing has been added
    // to these fields.
    EXPECT_EQ(leap.dt, 0.0);
    EXPECT_EQ(leap.dp, vec3d());
    EXPECT_EQ(leap.dv, vec3d());
    EXPECT_EQ(leap.Jp, (KestrovanixMath::matrix<double, 3, 3>()));
    EXPECT_EQ(leap.Jv, (KestrovanixMath::matrix<double, 3, 3>()));
    // Equal steps about one axis add their angles. The length of (0.001, -0.002, 0.0005) is
    // sqrt(5.25e-6) = 0.0022913, taken seven times.
    EXPECT_NEAR(KestrovanixMath::norm(KestrovanixMath::rotationVector(leap.dq)), 7 * 0.0022913, 1e-6);
    integrator.reset();
    EXPECT_EQ(integrator.gyroscopeCount(), 0u);
    EXPECT_EQ(integrator.leap().dq, quatd());
}

// The increments are linear in a constant bias, so the stored derivatives equal finite
// differences of re-integration to rounding; the turning dq makes a transposed layout fail.
TEST(LeapIntegrator, BiasDerivativesMatchReintegration) {
    const Samples samples = randomSamples(60, 3);
    const InertialLeap<double> leap = integrate(samples, {});
    // Each call integrates all samples again with the bias b, so the finite difference doesn't
    // rely on the derivatives under test.
    const auto dpOf = [&](const vec3d& b) { return integrate(samples, b).dp; };
    const auto dvOf = [&](const vec3d& b) { return integrate(samples, b).dv; };
    // numericJacobian gives [i][k] = d(x_i)/d(b_k); the leap stores [k][i].
    const auto Jp = KestrovanixMath::transpose(KxTest::numericJacobian<3>(dpOf, vec3d(), 1e-3));
    const auto Jv = KestrovanixMath::transpose(KxTest::numericJacobian<3>(dvOf, vec3d(), 1e-3));
    EXPECT_LT(KxTest::maxAbsDifference(Jp, leap.Jp), 1e-12);
    EXPECT_LT(KxTest::maxAbsDifference(Jv, leap.Jv), 1e-12);

    const double b = 0.01;
    // A bias on Y alone picks out row 1 of the stored derivatives, which ties the index order to a
    // plain difference of two integrations.
    const InertialLeap<double> biased = integrate(samples, {0.0, b, 0.0});
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(biased.dp[i] - leap.dp[i], b * leap.Jp(1, i), 1e-14) << i;
        EXPECT_NEAR(biased.dv[i] - leap.dv[i], b * leap.Jv(1, i), 1e-12) << i;
    }
    EXPECT_GT(std::abs(leap.Jv(1, 0) - leap.Jv(0, 1)), 1e-6);  // not symmetric: the layout shows
    const vec3f bf(0.0f, 0.01f, 0.0f);
    const InertialLeap<float> lf = leap.cast<float>();
    // Correcting the unbiased leap must give the velocity of the biased integration, so the bias
    // term is added, not subtracted.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(lf.dvWithBias(bf)[i], static_cast<float>(biased.dv[i]), 1e-6f);
}

TEST(InertialLeap, ConvertsElementByElement) {
    const InertialLeap<double> leap = integrate(randomSamples(5, 4), {});
    const InertialLeap<float> f = leap.cast<float>();
    EXPECT_EQ(f.dt, static_cast<float>(leap.dt));
    EXPECT_EQ(f.dp.z(), static_cast<float>(leap.dp.z()));
    EXPECT_EQ(f.dq.w, static_cast<float>(leap.dq.w));
    // Elements off the diagonal are compared, so that swapped indices in the conversion would
    // show.
    EXPECT_EQ(f.Jp(2, 1), static_cast<float>(leap.Jp(2, 1)));
    EXPECT_EQ(f.Jv(0, 2), static_cast<float>(leap.Jv(0, 2)));
    EXPECT_EQ(InertialLeap<float>::identity().dq, quatf());
    EXPECT_EQ(InertialLeap<float>::identity().dt, 0.0f);
}

// Applying a leap with gravity carries the truth across it; leaving gravity out misses by the
// fall of the leap's duration.
TEST(InertialLeap, AppliedWithGravityReachesTheTruth) {
    using namespace Kestrovanix::Sim;
    const WalkingCircle walk(WalkingCircle::Parameters{});
    // No markers are needed, as only the leap and the truth of each frame are used.
    const MarkerScene nothing;
    FrameGenerator frames(walk, nothing, {});
    // Skips frames 0 to 4. The frame taken next has index 5, so its leap ends at the time of frame
    // 6.
    for (int k = 0; k < 5; ++k) frames.next();
    const SimulatedFrame frame = frames.next();
    const InertialLeap<double> leap = [&] {
        // The bias derivatives keep their defaults, since this test applies the leap without a
        // bias.
        InertialLeap<double> d;
        d.dt = frame.leap.dt;
        d.dp = KestrovanixMath::vectorCast<double>(frame.leap.dp);
        d.dv = KestrovanixMath::vectorCast<double>(frame.leap.dv);
        d.dq = KestrovanixMath::quaternionCast<double>(frame.leap.dq);
        return d;
    }();
    ASSERT_NEAR(leap.dt, 0.02, 1e-7);
    const TruthSample start = frame.truth;
    const TruthSample end = walk.at(frames.timeOf(6));
    const double dt = leap.dt;
    // For 0.02 s the fall is half of 9.81 × 0.0004 = 0.00196 m, about a hundred times the position
    // tolerance, so a missing gravity term can't go unnoticed.
    const vec3d fall(0.0, 0.5 * gravityUp * dt * dt, 0.0);
    // The increments are in the frame of the leap's start, so the start rotation turns them into
    // the world, not the end rotation.
    const vec3d p = start.position + start.velocity * dt + mul(start.rotation, leap.dp);
    const vec3d v = start.velocity + mul(start.rotation, leap.dv);
    expectVectorNear(p - fall, end.position, 2e-5);
    expectVectorNear(v - vec3d(0.0, gravityUp * dt, 0.0), end.velocity, 2e-3);
    // The turn left between the true end and the predicted one, as a rotation vector; its length
    // is the error in radians.
    EXPECT_LT(KestrovanixMath::norm(
                  KestrovanixMath::rotationVector(KestrovanixMath::conj(end.rotation) * (start.rotation * leap.dq))),
              1e-6);
    EXPECT_NEAR(KestrovanixMath::norm(p - end.position), fall.y(), 2e-5);
    EXPECT_NEAR(KestrovanixMath::norm(v - end.velocity), gravityUp * dt, 2e-3);
}

TEST(InertialLeap, UndoInvertsTheForwardStep) {
    const InertialLeap<double> integrated = integrate(randomSamples(40, 5), {});
    // A length of 1.3 stands for a turn that is not normalised. The forward step makes q 1.3 long,
    // and undoing it with a mere conjugate would give 1.69 times q0 instead of q0.
    for (const float length : {1.0f, 1.3f}) {
        InertialLeap<float> leap = integrated.cast<float>();
        leap.dq = leap.dq * length;
        const vec3f b(0.02f, -0.01f, 0.03f);
        const quatf q0 = KestrovanixMath::normalized(quatf{0.1f, 0.7f, -0.2f, 0.6f});
        const vec3f p0(1.0f, 1.5f, -2.0f), v0(0.3f, -0.1f, 0.8f);
        quatf q = q0 * leap.dq;
        // Uses the velocity from before the leap, and the same bias as the undo below; with
        // another bias the two steps would not cancel.
        vec3f p = p0 + v0 * leap.dt + mul(q0, leap.dpWithBias(b));
        vec3f v = v0 + mul(q0, leap.dvWithBias(b));
        leap.undoLeap(q, p, v, b);
        EXPECT_NEAR(q.x, q0.x, 1e-6f) << length;
        EXPECT_NEAR(q.y, q0.y, 1e-6f);
        EXPECT_NEAR(q.z, q0.z, 1e-6f);
        EXPECT_NEAR(q.w, q0.w, 1e-6f);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(p[i], p0[i], 1e-6f) << length << ' ' << i;
            EXPECT_NEAR(v[i], v0[i], 1e-6f) << length << ' ' << i;
        }
    }
}

}  // namespace

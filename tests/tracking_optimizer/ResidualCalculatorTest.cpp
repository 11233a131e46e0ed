/*
 * Checks the calculator that predicts where a marker appears in the optics at an earlier frame,
 * and how that prediction changes with the reference state. A calculator starts at the reference
 * state and is moved back through inertial leaps; a query then compares one marker with one
 * observed ray and yields a residual, its squared error and four derivatives. The helpers build
 * such calculators and rays. The tests hold the results against a projection written out by hand,
 * an analytic derivative, central differences and, last, calls through the contract interface.
 */
#include "optimizer/TrackingOptimizerResidualCalculator.h"
#include "trackingmath/TrackingMath.h"

#include <kestrovanix/simmotion/FrameGenerator.h>
#include <kestrovanix/testsupport/Failure.h>
#include <kestrovanix/testsupport/NumericJacobian.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using namespace Kestrovanix::Zyl::Tracking;
using Kestrovanix::InterfaceContract::ObjectPtr;
using vec2 = KestrovanixMath::vector<float, 2>;
using vec3 = KestrovanixMath::vector<float, 3>;
using vec3d = KestrovanixMath::vector<double, 3>;
using mat23 = KestrovanixMath::matrix<float, 2, 3>;
using Calculator = TrackingOptimizerResidualCalculator;

constexpr float sphereD = 0.5735764f;
constexpr float opticsOffset = 0.0162f;

// No component is zero, so a term that is lost in the position, rotation, velocity or bias can
// show up in the comparisons. The quaternion's components are not of unit length as written, hence
// the normalization.
OptimizerState someState() {
    OptimizerState s;
    s.position = vec3(0.4f, 1.5f, -0.3f);
    s.rotation = KestrovanixMath::normalized(KestrovanixMath::quaternion<float>{0.05f, 0.3f, -0.02f, 0.95f});
    s.velocity = vec3(0.5f, -0.1f, 0.3f);
    s.accelerometerBias = vec3(0.01f, -0.02f, 0.005f);
    return s;
}

// Leaps of a walk, as the optimizer's older frames carry them.
std::vector<InertialLeap<float>> someLeaps(int n) {
    using namespace Kestrovanix::Sim;
    // The scene stays empty because only the leaps are used. Each call makes its own generator and
    // does not go on where an earlier call stopped.
    static const WalkingCircle walk(WalkingCircle::Parameters{});
    static const MarkerScene nothing;
    FrameGenerator frames(walk, nothing, {});
    std::vector<InertialLeap<float>> leaps;
    for (int k = 0; k < n; ++k) leaps.push_back(frames.next().leap);
    return leaps;
}

// Order matters: each leapBack goes on from where the one before ended, so the first leap must be
// the one next to the reference state. An empty list leaves the calculator at the reference pose.
Calculator calculatorAt(const OptimizerState& state, float offset, const std::vector<InertialLeap<float>>& leaps) {
    Calculator c(state, sphereD, offset);
    for (const InertialLeap<float>& leap : leaps) c.leapBack(leap);
    return c;
}

// A failed projection is reported but does not stop the test, which then goes on with whatever r
// holds.
Calculator::Residual residualOf(const Calculator& c, const vec3& point, const OpticRay& ray) {
    Calculator::Residual r;
    EXPECT_TRUE(c.calculateRayResidual(point, ray, r));
    return r;
}

// The ray that the calculator predicts for the point, as an observation would carry it.
OpticRay predictedRay(const Calculator& c, const vec3& point) {
    // The residual is predicted minus observed, so against a default ray, whose middle is zero, it
    // is the prediction itself.
    const vec2 middle = residualOf(c, point, OpticRay{}).residual;
    return TrackingMath::opticRayFromMiddle(KestrovanixMath::vectorCast<double>(middle), sphereD, 1.0f);
}

// Velocity and bias act only through elapsed time. Before the first leap that time is zero, so
// their derivatives must be exactly zero and not merely small.
TEST(ResidualCalculator, AFreshCalculatorUsesTheReferencePose) {
    const OptimizerState state = someState();
    const Calculator c(state, sphereD, opticsOffset);
    EXPECT_EQ(c.time(), 0.0f);
    EXPECT_EQ(c.gravityDrop(), 0.0f);
    const vec3 point(2.0f, 1.0f, 3.0f);
    const Calculator::Residual r = residualOf(c, point, OpticRay{});
    EXPECT_EQ(r.J_velocity, mat23());
    EXPECT_EQ(r.J_bias, mat23());
    // The projection centre lies opticsOffset along the tracker's own z axis, so the offset is
    // rotated before it is added to the position.
    const vec3 centre = state.position + KestrovanixMath::mul(state.rotation, vec3(0.0f, 0.0f, opticsOffset));
    const vec3 d =
        KestrovanixMath::mul(KestrovanixMath::conj(state.rotation), KestrovanixMath::normalized(point - centre));
    // The middle point is x and y of the unit direction after a shift by sphereD along z and
    // rescaling to length one. A direction (0.6, 0, 0.8) would give A = 1.499 and a middle of
    // about (0.4, 0).
    const float A = std::hypot(d.x(), d.y(), d.z() + sphereD);
    EXPECT_NEAR(r.residual.x(), d.x() / A, 1e-6f);
    EXPECT_NEAR(r.residual.y(), d.y() / A, 1e-6f);
}

TEST(ResidualCalculator, PredictsOnTheAxisAndOnTheUnitCircleBehindTheSphere) {
    const Calculator c(OptimizerState{}, sphereD, opticsOffset);
    OpticRay ray;
    ray.middle = vec2(0.25f, -0.5f);
    const Calculator::Residual ahead = residualOf(c, vec3(0.0f, 0.0f, 5.0f), ray);
    EXPECT_EQ(ahead.residual, vec2(-0.25f, 0.5f));
    const Calculator::Residual behind = residualOf(c, vec3(0.3f, -0.4f, -5.0f), OpticRay{});
    EXPECT_NEAR(KestrovanixMath::norm(behind.residual), 1.0f, 1e-6f);
    EXPECT_NEAR(behind.residual.x() / behind.residual.y(), -0.75f, 1e-5f);
}

// The drop grows with the square of the whole time back, not by an equal amount per leap: 0.5 *
// 9.81 * 0.02^2 = 0.001962, four times that of a single leap.
TEST(ResidualCalculator, TwoLeapsBackDropTheMarkersByTheirFall) {
    Calculator c(someState(), sphereD, opticsOffset);
    InertialLeap<float> leap;
    leap.dt = 0.01f;
    c.leapBack(leap);
    c.leapBack(leap);
    EXPECT_FLOAT_EQ(c.time(), -0.02f);
    EXPECT_NEAR(c.gravityDrop(), 0.001962f, 1e-8f);
}

// Double-precision evaluation of the prediction's position derivative at time 0 with a given
// middle-point derivative D: (D / g) * R^T of the reference rotation.
mat23 expectedPositionDerivative(const OptimizerState& s, const vec3& point,
                                 const KestrovanixMath::matrix<double, 2, 3>& D) {
    const auto q = KestrovanixMath::quaternionCast<double>(s.rotation);
    const vec3d centre =
        KestrovanixMath::vectorCast<double>(s.position) + KestrovanixMath::mul(q, vec3d(0.0, 0.0, opticsOffset));
    // Moving the tracker sideways by a small step turns the direction to the point by that step
    // over the distance g, hence the division by g below.
    const double g = KestrovanixMath::norm(KestrovanixMath::vectorCast<double>(point) - centre);
    const KestrovanixMath::matrix<double, 3, 3> R = KestrovanixMath::rotationMatrix(q);
    const auto J = (D * (1.0 / g)) * R;
    mat23 f;
    for (std::size_t i = 0; i < 6; ++i) f.elements[i] = static_cast<float>(J.elements[i]);
    return f;
}

// Derivative of the middle point as P moves on the unit sphere, with the sign turned because a
// tracker moving one way sees the marker move the other way. P must have unit length, since the
// terms are simplified with that. Straight ahead, at P = (0, 0, 1), only -1 / (1 + s) remains on
// the diagonal, about -0.635 for sphereD.
KestrovanixMath::matrix<double, 2, 3> middleDerivativeAt(const vec3d& P, double s) {
    const double n = std::sqrt(P.x() * P.x() + P.y() * P.y() + (P.z() + s) * (P.z() + s));
    const double G = 1.0 / n, m = P.x() * G, h = P.y() * G, c = (P.z() + s) * G;
    const double ox = (m + P.x() * c * s) * G, oy = (h + P.y() * c * s) * G, l = G * c * (s * P.z() + 1.0);
    return {{m * ox - G, m * oy, m * l, h * ox, h * oy - G, h * l}};
}

TEST(ResidualCalculator, SmallResidualsUseTheStoredDerivativeLargerOnesTheHalfWayDirection) {
    const OptimizerState state = someState();
    const Calculator c(state, sphereD, opticsOffset);
    const vec3 point(1.0f, 1.2f, 3.0f);
    const vec2 predicted = residualOf(c, point, OpticRay{}).residual;
    OpticRay ray;
    ray.ray = KestrovanixMath::normalized(vec3(0.2f, 0.1f, 0.9f));
    // These values belong to no real ray, so the position derivative shows plainly whether the
    // stored matrix was used.
    for (std::size_t i = 0; i < 6; ++i) ray.derivative.elements[i] = 0.5f + static_cast<float>(i);
    KestrovanixMath::matrix<double, 2, 3> stored;
    for (std::size_t i = 0; i < 6; ++i) stored.elements[i] = ray.derivative.elements[i];

    // The two offsets straddle the limit closely: 0.004998^2 = 2.498e-5 lies below smallResidual
    // and 0.005002^2 = 2.502e-5 above it.
    ray.middle = predicted - vec2(0.004998f, 0.0f);
    Calculator::Residual below = residualOf(c, point, ray);
    EXPECT_LT(below.squaredError, Calculator::smallResidual);
    EXPECT_LT(KxTest::maxAbsDifference(below.J_position, expectedPositionDerivative(state, point, stored)), 1e-5f);

    ray.middle = predicted - vec2(0.005002f, 0.0f);
    Calculator::Residual above = residualOf(c, point, ray);
    EXPECT_GT(above.squaredError, Calculator::smallResidual);
    const auto q = KestrovanixMath::quaternionCast<double>(state.rotation);
    const vec3d centre =
        KestrovanixMath::vectorCast<double>(state.position) + KestrovanixMath::mul(q, vec3d(0.0, 0.0, opticsOffset));
    const vec3d d = KestrovanixMath::mul(
        KestrovanixMath::conj(q), KestrovanixMath::normalized(KestrovanixMath::vectorCast<double>(point) - centre));
    // Above the limit the derivative is taken midway between the predicted and the observed
    // direction. The stored matrix must then have no influence, although the ray still carries it.
    const vec3d halfWay = KestrovanixMath::normalized(d + KestrovanixMath::vectorCast<double>(ray.ray));
    EXPECT_LT(KxTest::maxAbsDifference(above.J_position,
                                       expectedPositionDerivative(state, point, middleDerivativeAt(halfWay, sphereD))),
              1e-5f);
}

// Where the model's derivatives are exact (the observation equal to the prediction, so the
// stored derivative is the prediction's), they equal central differences of the residual over
// the reference state: position, velocity, a world rotation on the left, and the bias.
TEST(ResidualCalculator, DerivativesMatchCentralDifferencesOfTheReferenceState) {
    const std::vector<InertialLeap<float>> allLeaps = someLeaps(3);
    const OptimizerState state = someState();
    const vec3 point(1.5f, 2.2f, 2.5f);
    // With offset zero the projection centre is the position itself. With the real offset a
    // rotation also moves the centre, which adds a term to J_rotation.
    for (const float offset : {0.0f, opticsOffset}) {
        for (const std::size_t steps : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            const std::vector<InertialLeap<float>> leaps(allLeaps.begin(), allLeaps.begin() + steps);
            const Calculator c = calculatorAt(state, offset, leaps);
            // The ray is made once from the unperturbed state and then held fixed, as a real
            // observation would be.
            const OpticRay ray = predictedRay(c, point);
            const Calculator::Residual r = residualOf(c, point, ray);
            // A residual this small keeps the calculator on the stored derivative; a larger one
            // would compare a different model with the differences.
            ASSERT_LT(r.squaredError, 1e-10f);

            using Perturb = std::function<void(OptimizerState&, const vec3&)>;
            const auto numeric = [&](const Perturb& perturb, float h) {
                const auto f = [&](const vec3& delta) {
                    // The calculator is rebuilt and all leaps are replayed for each perturbed
                    // state, so the differences include what the state does on the way back.
                    OptimizerState s = state;
                    perturb(s, delta);
                    return residualOf(calculatorAt(s, offset, leaps), point, ray).residual;
                };
                return KxTest::numericJacobian<2>(f, vec3(), h);
            };
            const mat23 byPosition = numeric([](OptimizerState& s, const vec3& d) { s.position += d; }, 1e-3f);
            const mat23 byVelocity = numeric([](OptimizerState& s, const vec3& d) { s.velocity += d; }, 1e-2f);
            const mat23 byRotation = numeric(
                [](OptimizerState& s, const vec3& d) {
                    s.rotation = KestrovanixMath::quaternionFromRotationVector(d) * s.rotation;
                },
                1e-3f);
            // The bias acts through the square of a short time, so its step is much larger than
            // the others; with a small one the change would drown in float rounding.
            const mat23 byBias = numeric([](OptimizerState& s, const vec3& d) { s.accelerometerBias += d; }, 1e-1f);
            SCOPED_TRACE(testing::Message() << "offset " << offset << " steps " << steps);
            EXPECT_LT(KxTest::maxAbsDifference(r.J_position, byPosition), 1e-3f);
            EXPECT_LT(KxTest::maxAbsDifference(r.J_velocity, byVelocity), 1e-4f);
            EXPECT_LT(KxTest::maxAbsDifference(r.J_rotation, byRotation), 1e-3f);
            EXPECT_LT(KxTest::maxAbsDifference(r.J_bias, byBias), 1e-5f);
            // Two matrices of zeros would pass the comparison above, so the bias derivative must
            // also be clearly nonzero once there is a leap.
            if (steps > 0) {
                EXPECT_GT(std::abs(r.J_bias(0, 1)) + std::abs(r.J_bias(1, 1)), 1e-4f);
            }
        }
    }
}

// With a default state and no offset the projection centre is the origin. A point there has no
// direction, and one straight behind has no sideways part to choose a place on the unit circle,
// unlike the slightly shifted point in the earlier test. The sevens are markers that show whether
// a failing call touched its outputs.
TEST(ResidualCalculator, ThroughTheContractAPointWithoutProjectionFailsAndWritesNothing) {
    const auto object = ObjectPtr<TrackingOptimizerResidualCalculatorF>::create(OptimizerState{}, sphereD, 0.0f);
    const ITrackingOptimizerResidualCalculator calculator = object.as<ITrackingOptimizerResidualCalculator>();
    vec2 residual(7.0f, 7.0f);
    float squaredError = 7.0f;
    mat23 jp, jv, jr, jb;
    jp(0, 0) = 7.0f;
    // At the projection centre, and straight behind it.
    for (const vec3& point : {vec3(0.0f, 0.0f, 0.0f), vec3(0.0f, 0.0f, -3.0f)}) {
        const auto [code, message] = KxTest::failureOf(
            [&] { calculator.calculateRayResidual(point, OpticRay{}, residual, squaredError, jp, jv, jr, jb); });
        EXPECT_EQ(code, 0x80070057u) << point.z();
        EXPECT_EQ(message, "point has no projection from the current state");
    }
    EXPECT_EQ(residual, vec2(7.0f, 7.0f));
    EXPECT_EQ(squaredError, 7.0f);
    EXPECT_EQ(jp(0, 0), 7.0f);

    // The same object must still work after the failed calls.
    InertialLeap<float> leap;
    leap.dt = 0.01f;
    calculator.leapBack(leap);
    calculator.calculateRayResidual(vec3(0.0f, 0.0f, 4.0f), OpticRay{}, residual, squaredError, jp, jv, jr, jb);
    EXPECT_NEAR(residual.x(), 0.0f, 1e-6f);
    // An earlier position depends on velocity through position + velocity * time, so J_velocity is
    // J_position times -0.01 after one leap of 10 ms.
    EXPECT_NEAR(jv(0, 0), jp(0, 0) * -0.01f, 1e-7f);
}

}  // namespace

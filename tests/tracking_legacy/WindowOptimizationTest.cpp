/*
 * Checks the optimizer that fits the newest state to a window of frames. A forward step carries a
 * state over one inertial leap; the window code carries the newest state back over the same leaps,
 * predicts where each identified ray should be and yields its residual, Jacobian and weight, from
 * which optimize() corrects the state in place. The tests follow that order: steps and carry-back
 * first, then derivatives and weights against arithmetic written out here, then whole
 * optimizations on a simulated walk. optimize() also marks misfitting markers in the history it is
 * given, so a window is changed by use.
 */
#include "LegacyFixtures.h"

#include "inertial/ForwardStep.h"
#include "inertial/LeapIntegrator.h"
#include "legacy/WindowOptimization.h"

#include <kestrovanix/math/symmetricEigen.h>
#include <kestrovanix/testsupport/NumericJacobian.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace LegacyTest {
namespace {

namespace Window = WindowOptimization;
using vec12 = KestrovanixMath::vector<float, 12>;
using mat3 = KestrovanixMath::matrix<float, 3, 3>;
using mat23 = KestrovanixMath::matrix<float, 2, 3>;

// Lists the rays in visiting order, newest frame first. Rays without a usable marker or prediction
// are not visited, so a position in this list is not a position in a frame.
std::vector<Window::WindowRay> windowRays(const WindowHistory& history, const std::vector<vec3>& markers,
                                          const OptimizerState& state) {
    std::vector<Window::WindowRay> rays;
    Window::forEachWindowRay(history, markers, sphereD, state, [&](const Window::WindowRay& r) { rays.push_back(r); });
    return rays;
}

// The state moved along the unknowns: rotation exp(dtheta) * q, bias by half of db'.
OptimizerState moved(const OptimizerState& s, const vec12& x) {
    OptimizerState m = s;
    m.position += vec3(x[0], x[1], x[2]);
    m.velocity += vec3(x[3], x[4], x[5]);
    // Multiplied from the left, the small rotation turns about the room's axes, not the tracker's.
    // The rotation columns of the Jacobian assume the same side.
    m.rotation = KestrovanixMath::quaternionFromRotationVector(vec3(x[6], x[7], x[8])) * s.rotation;
    // The last three unknowns are twice the bias: a step of 0.02 moves it by 0.01. The factor has
    // to match the one in the Jacobian's bias columns.
    m.accelerometerBias += vec3(x[9], x[10], x[11]) * 0.5f;
    return m;
}

TEST(LegacyForwardStep, KeepsATrackerAtRestWithABiasedAccelerometerAtRest) {
    const KestrovanixMath::quaternion<double> attitude =
        KestrovanixMath::quaternionFromAxisAngle(KestrovanixMath::vector<double, 3>(1.0, 0.4, -0.2), 0.7);
    const KestrovanixMath::vector<double, 3> bias(0.02, -0.01, 0.03);
    // At rest an accelerometer feels 1 g upwards, here turned into the tracker's axes. Subtracting
    // the bias from it fixes the sign convention: true value = reading + bias.
    const KestrovanixMath::vector<double, 3> specificForce =
        KestrovanixMath::mul(KestrovanixMath::conj(attitude), KestrovanixMath::vector<double, 3>(0.0, 1.0, 0.0));
    LeapIntegrator<double> integrator;
    // 40 samples of 0.5 ms, one leap of 20 ms. The values are in g; the step brings in 9.81.
    for (int k = 0; k < 40; ++k) integrator.addAcceleration(specificForce - bias);

    OptimizerState state;
    state.position = vec3(1.0f, 1.5f, -2.0f);
    state.rotation = KestrovanixMath::quaternionCast<float>(attitude);
    state.accelerometerBias = KestrovanixMath::vectorCast<float>(bias);
    forwardStep(state, integrator.leap().cast<float>());
    EXPECT_NEAR(state.position.x(), 1.0f, 1e-6f);
    EXPECT_NEAR(state.position.y(), 1.5f, 1e-6f);
    EXPECT_NEAR(state.position.z(), -2.0f, 1e-6f);
    EXPECT_LT(KestrovanixMath::norm(state.velocity), 1e-5f);

    // Without the bias the same leap lets it drift by b g t^2 / 2.
    state = {vec3(), state.rotation, vec3(), vec3()};
    forwardStep(state, integrator.leap().cast<float>());
    // The bias has length 0.0374 g, so the drift is 4.905 * 0.0004 * 0.0374 = 7.3e-5 m. That is
    // far above the tolerance of 1e-6, so the first half of the test would notice a bias that was
    // left out.
    EXPECT_NEAR(KestrovanixMath::norm(state.position), 0.5f * 9.81f * 0.02f * 0.02f * 0.0374f, 1e-6f);
}

// Frames recorded along the forward steps of random leaps, each seeing markers exactly where its
// state puts them: carried back from the newest state, every prediction meets its ray.
TEST(LegacyWindow, CarryBackUndoesTheForwardStep) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const auto randomVector = [&](float scale) { return vec3(u(random), u(random), u(random)) * scale; };

    OptimizerState state;
    state.position = vec3(0.3f, 1.6f, -0.4f);
    state.rotation = KestrovanixMath::quaternionFromAxisAngle(vec3(0.1f, 1.0f, 0.2f), 0.8f);
    state.velocity = vec3(0.7f, -0.2f, 0.4f);
    state.accelerometerBias = vec3(0.03f, -0.02f, 0.01f);
    std::vector<vec3> markers;
    WindowHistory history;
    for (int k = 0; k < 32; ++k) {
        InertialLeap<float> leap;
        leap.dt = 0.02f;
        // The constant parts are what 1 g adds in 20 ms: 4.905 * 0.02 * 0.02 = 0.00196 m here and
        // 9.81 * 0.02 = 0.196 m/s in the next line. They roughly offset the gravity taken off by
        // the forward step, so the path stays near its start.
        leap.dp = randomVector(0.002f) + vec3(0.0f, 0.00196f, 0.0f);
        leap.dv = randomVector(0.05f) + vec3(0.0f, 0.196f, 0.0f);
        leap.dq = KestrovanixMath::quaternionFromRotationVector(randomVector(0.05f));
        // With a bias in the state, these derivatives change every leap. Random entries make the
        // test fail if the carry-back corrects the leap differently from the forward step.
        for (float& e : leap.Jp.elements) e = u(random) * 0.002f;
        for (float& e : leap.Jv.elements) e = u(random) * 0.2f;
        std::vector<Ray> rays;
        for (int m = 0; m < 3; ++m) {
            // The z part lies between 0.5 and 1.5 before scaling to unit length, so each marker is
            // in front of the tracker.
            const vec3 direction = KestrovanixMath::normalized(randomVector(0.5f) + vec3(0.0f, 0.0f, 1.0f));
            // Rays start at the optics centre, 16.2 mm ahead of the tracked position along the
            // tracker's z axis. The marker is then put 1 to 3 m from that centre.
            const vec3 centre = state.position + KestrovanixMath::mul(state.rotation, vec3(0.0f, 0.0f, 0.0162f));
            markers.push_back(centre + KestrovanixMath::mul(state.rotation, direction) * (2.0f + u(random)));
            rays.push_back(observedRay(state, markers.back(), static_cast<MarkerIndex>(markers.size() - 1)));
        }
        history.append(frameWith(rays, leap));
        // A frame's leap leads from it to the next frame. The last one is not applied, so the
        // state ends at frame 31, the newest, which is where the carry-back has to start.
        if (k < 31) forwardStep(state, leap);
    }
    const std::vector<Window::WindowRay> rays = windowRays(history, markers, state);
    // Checked first because a skipped ray would escape the loop below.
    ASSERT_EQ(rays.size(), markers.size());
    for (const Window::WindowRay& r : rays) EXPECT_LT(r.squaredError, 1e-10f) << "age " << r.age;
}

class SimulatedWindowTest : public testing::Test {
protected:
    // Fills the window with the given number of frames of the walk. The truth gets the generator's
    // bias as well, since the recorded leaps contain it and a state without it would not fit them.
    void build(std::size_t frames, const Kestrovanix::Sim::FrameGenerator::Options& options = {}) {
        Kestrovanix::Sim::FrameGenerator generator(walk, scene, options);
        fillWindow(window, generator, frames);
        window.truth.accelerometerBias = KestrovanixMath::vectorCast<float>(options.accelerometerBias);
    }

    Kestrovanix::Sim::MarkerScene scene = roundRoom();
    Kestrovanix::Sim::WalkingCircle walk{slowWalk()};
    std::vector<vec3> markers = markersOf(scene);
    SimulatedWindow window;
};

TEST_F(SimulatedWindowTest, JacobianMatchesCentralDifferencesWhereRaysMeetTheirPredictions) {
    build(32);
    const std::vector<Window::WindowRay> rays = windowRays(window.history, markers, window.truth);
    ASSERT_GT(rays.size(), 100u);
    // The list runs from newest to oldest, so these picks cover both ends of the window and two
    // ages between.
    for (const std::size_t pick : {std::size_t(0), rays.size() / 3, rays.size() / 2, rays.size() - 1}) {
        const Window::WindowRay& ray = rays[pick];
        // A precondition: only where measurement and prediction meet does the derivative stored
        // with the ray equal the true one at the prediction. The next test covers the misfit.
        ASSERT_LT(ray.squaredError, 1e-8f);
        const auto residualAt = [&](const vec12& x) {
            const std::vector<Window::WindowRay> all = windowRays(window.history, markers, moved(window.truth, x));
            // Picking by position finds the same ray again only as long as the small step neither
            // adds nor removes one.
            return all[pick].residual;
        };
        const auto numeric = KxTest::numericJacobian<2>(residualAt, vec12(), 1e-3f);
        float scale = 0;
        for (const float e : ray.jacobian.elements) scale = std::max(scale, std::abs(e));
        // The tolerance follows the largest entry: with 0.5 as the largest, a difference below
        // 0.001 passes.
        EXPECT_LT(KxTest::maxAbsDifference(numeric, ray.jacobian), 2e-3f * scale) << "ray of age " << ray.age;
    }
}

TEST(LegacyWindow, JacobianFollowsTheMeasurementModelAtAMisfit) {
    // Two frames; the ray of the older one is checked against the model written out here.
    OptimizerState newest;
    newest.position = vec3(0.2f, 1.4f, 0.1f);
    newest.rotation = KestrovanixMath::quaternionFromAxisAngle(vec3(0.2f, 1.0f, 0.0f), 0.4f);
    newest.velocity = vec3(0.5f, 0.1f, -0.3f);
    InertialLeap<float> leap;
    leap.dt = 0.02f;
    leap.dp = vec3(0.001f, 0.002f, 0.0f);
    leap.dv = vec3(0.01f, 0.19f, -0.02f);
    leap.dq = KestrovanixMath::quaternionFromAxisAngle(vec3(1.0f, 0.0f, 0.0f), 0.03f);
    leap.Jp = mat3{{0.0019f, 0.0f, 0.0001f, 0.0f, 0.0019f, 0.0f, 0.0f, 0.0002f, 0.0018f}};
    leap.Jv = mat3{{0.19f, 0.01f, 0.0f, 0.0f, 0.19f, 0.0f, 0.02f, 0.0f, 0.2f}};
    const std::vector<vec3> markers{{1.0f, 2.0f, 3.0f}};

    struct Case {
        std::string name;
        vec3 middleOffset;  // of the measured point from the prediction
    };
    // The squared offsets lie on either side of the limit: 0.003² + 0.002² = 1.3e-5 keeps the
    // stored derivative, 2 * 0.004² = 3.2e-5 calls for the half-way one.
    for (const Case& c : {Case{"stored derivative below 2.5e-5", vec3(0.003f, -0.002f, 0.0f)},
                          Case{"half-way derivative above", vec3(0.004f, 0.004f, 0.0f)}}) {
        // Frame 1 by the carry-back: rotation q dq^-1, gravity in closed form.
        const float tau = -leap.dt;
        const quat q1 = newest.rotation * KestrovanixMath::inverse(leap.dq);
        // The velocity comes before the position because the position equation needs the older
        // frame's velocity. Both are the forward step solved for its starting state; the bias is
        // zero here, so Jp and Jv change only the derivatives.
        const vec3 v1 = newest.velocity - KestrovanixMath::mul(q1, leap.dv) + vec3(0.0f, 9.81f * leap.dt, 0.0f);
        const vec3 p1 = newest.position - v1 * leap.dt - KestrovanixMath::mul(q1, leap.dp) +
                        vec3(0.0f, 4.905f * leap.dt * leap.dt, 0.0f);
        const mat3 R = KestrovanixMath::transpose(KestrovanixMath::rotationMatrix(q1));  // R(q1)
        const vec3 d = markers[0] - (p1 + KestrovanixMath::mul(q1, vec3(0.0f, 0.0f, 0.0162f)));
        const float o = KestrovanixMath::norm(d);
        const vec3 u = KestrovanixMath::transpose(R) * (d / o);
        // The projection divides x and y by the length of the direction after its z has been
        // shifted by sphereD.
        const float rho = std::sqrt(u.x() * u.x() + u.y() * u.y() + (sphereD + u.z()) * (sphereD + u.z()));

        Ray ray = rayAlong(u, 0, true);
        // Setting the measured point back by the offset makes the residual, prediction minus
        // measurement, equal to the offset itself.
        ray.middle =
            KestrovanixMath::vector<float, 2>(u.x() / rho - c.middleOffset.x(), u.y() / rho - c.middleOffset.y());
        // Arbitrary numbers that do not fit the geometry: the first case can pass only if the
        // stored matrix is used, the second only if it is not.
        ray.derivative = mat23{{0.3f, 0.1f, -0.2f, 0.05f, -0.4f, 0.1f}};
        // Measured a little off the prediction, so the half-way direction differs from u.
        ray.ray = KestrovanixMath::normalized(u + vec3(c.middleOffset.x(), c.middleOffset.y(), 0.0f));
        WindowHistory history;
        // The leap goes with the older frame, which is appended first. The newest frame stays
        // empty, so exactly one ray comes back.
        history.append(frameWith({ray}, leap));
        history.append(frameWith({}));
        const std::vector<Window::WindowRay> rays = windowRays(history, markers, newest);
        ASSERT_EQ(rays.size(), 1u) << c.name;

        const float r2 = KestrovanixMath::squaredNorm(c.middleOffset);
        mat23 Mr = ray.derivative;
        if (r2 >= 2.5e-5f) {
            const vec3 n = KestrovanixMath::normalized(ray.ray + u);
            const float J = 1.0f / std::sqrt(n.x() * n.x() + n.y() * n.y() + (sphereD + n.z()) * (sphereD + n.z()));
            const float P = J * n.x(), O = J * n.y(), I = J * (sphereD + n.z());
            const vec3 abc = (n * (sphereD * I) + vec3(P, O, I)) * J;
            Mr = mat23{{P * abc.x() - J, P * abc.y(), P * abc.z(), O * abc.x(), O * abc.y() - J, O * abc.z()}};
        }
        // Turned into room axes and divided by the distance: the same shift of the tracker moves a
        // marker twice as far away half as much.
        const mat23 G = Mr * KestrovanixMath::transpose(R) * (1.0f / o);
        const vec3 e =
            markers[0] - (newest.position + newest.velocity * tau - vec3(0.0f, 0.5f * tau * tau * 9.81f, 0.0f));
        const mat3 ex{{0.0f, -e.z(), e.y(), e.z(), 0.0f, -e.x(), -e.y(), e.x(), 0.0f}};
        const mat3 dvdb = R * KestrovanixMath::transpose(leap.Jv) * -1.0f;
        // Follows from p1 = p - v1 * dt - q1 * dp: the bias reaches the older position through the
        // older velocity and through dp directly.
        const mat3 dpdb = dvdb * -leap.dt - R * KestrovanixMath::transpose(leap.Jp);
        // In order position, velocity, rotation and doubled bias. With tau = -0.02 the velocity
        // block is the position block times -0.02, so a fast tracker and a displaced one look
        // alike until older frames are added.
        const mat23 columns[4] = {G, G * tau, G * ex * -1.0f, G * dpdb * 0.5f};
        for (std::size_t block = 0; block < 4; ++block) {
            for (std::size_t i = 0; i < 2; ++i) {
                for (std::size_t j = 0; j < 3; ++j) {
                    EXPECT_NEAR(rays[0].jacobian(i, 3 * block + j), columns[block](i, j), 2e-4f)
                        << c.name << " block " << block << " (" << i << ", " << j << ")";
                }
            }
        }
        EXPECT_NEAR(rays[0].squaredError, r2, 1e-7f) << c.name;
        EXPECT_FLOAT_EQ(rays[0].weight, 1.0f / 32.0f) << c.name;
    }
}

// A marker at the optics centre has no direction, one straight behind it no projection, and an
// index that a shrunk marker list no longer covers has no position.
TEST(LegacyWindow, RaysWithoutPredictionAddNothing) {
    std::vector<vec3> markers{{1.0f, 0.5f, 3.0f},   {-1.0f, 0.8f, 2.5f}, {0.2f, -0.6f, 3.5f}, {0.5f, 1.5f, 2.0f},
                              {-2.0f, -1.0f, 2.0f}, {2.5f, 0.0f, 1.5f},  {0.0f, 2.0f, 1.0f},  {-0.5f, 0.1f, 4.0f}};
    const OptimizerState still;
    InertialLeap<float> rest;
    rest.dt = 0.02f;
    // Together with dp this cancels gravity almost exactly, so the carried-back pose stays at the
    // origin and every frame sees the same picture.
    rest.dv = vec3(0.0f, 0.196f, 0.0f);
    rest.dp = vec3(0.0f, 0.001962f, 0.0f);
    WindowHistory plain;
    for (int k = 0; k < 8; ++k) {
        std::vector<Ray> rays;
        for (MarkerIndex m = 0; m < markers.size(); ++m) rays.push_back(observedRay(still, markers[m], m));
        plain.append(frameWith(rays, rest));
    }
    WindowHistory degenerate = plain;
    // Index 8, the first one free. The two markers appended below take 8 and 9, so centre + 2 is
    // the first index past the end of the list.
    const MarkerIndex centre = static_cast<MarkerIndex>(markers.size());
    markers.push_back(vec3(0.0f, 0.0f, 0.0162f));
    markers.push_back(vec3(0.0f, 0.0f, -2.0f));
    degenerate.frame(0).rays.push_back(rayAlong({0.0f, 0.0f, 1.0f}, centre, true));
    degenerate.frame(0).rays.push_back(rayAlong({0.0f, 0.0f, 1.0f}, centre + 1, true));
    degenerate.frame(3).rays.push_back(rayAlong({0.0f, 0.0f, 1.0f}, centre + 2, true));
    EXPECT_EQ(windowRays(degenerate, markers, still).size(), windowRays(plain, markers, still).size());

    OptimizerState a = still;
    OptimizerState b = still;
    float valueA = 0;
    float valueB = 0;
    ASSERT_TRUE(Window::optimize(plain, markers, sphereD, a, valueA));
    EXPECT_TRUE(Window::optimize(degenerate, markers, sphereD, b, valueB));
    // Exact equality is intended: the extra rays must stay out of the sums altogether, not merely
    // weigh little. One that did enter could bring in a division by zero and spoil the whole
    // state.
    EXPECT_EQ(valueB, valueA);
    EXPECT_EQ(b.position, a.position);
    EXPECT_TRUE(KestrovanixMath::isFinite(b.position));
}

TEST(LegacyWindow, FramesWeighByAgeAndRaysBySize) {
    const std::vector<vec3> markers{{0.0f, 0.0f, 2.0f}};
    WindowHistory history;
    for (int k = 0; k < 5; ++k) {
        Ray ray = observedRay({}, markers[0], 0);
        // Only the newest frame gets the larger size, so the front weight 2.5 * 5 / 32 = 0.39
        // shows both factors at once, while the back weight shows age alone.
        ray.size = k == 4 ? 2.5f : 1.0f;
        history.append(frameWith({ray}));
    }
    const std::vector<Window::WindowRay> rays = windowRays(history, markers, {});
    ASSERT_EQ(rays.size(), 5u);
    EXPECT_FLOAT_EQ(rays.front().weight, 2.5f * 5.0f / 32.0f) << "the newest frame weighs count / 32";
    EXPECT_FLOAT_EQ(rays.back().weight, 1.0f / 32.0f) << "the oldest 1 / 32";
}

TEST_F(SimulatedWindowTest, ConvergesOverRepeatedCallsFromASmallError) {
    build(32);
    OptimizerState state = window.truth;
    // The start is about 4 cm, 0.07 m/s and one degree off.
    state.position += vec3(0.03f, -0.02f, 0.02f);
    state.velocity += vec3(0.05f, 0.0f, -0.05f);
    state.rotation = KestrovanixMath::quaternionFromRotationVector(vec3(0.01f, -0.015f, 0.005f)) * state.rotation;
    float value = 0;
    bool valid = false;
    // Each call starts from the state the last one left, as a single call need not get all the
    // way. Only the last call's verdict counts.
    for (int call = 0; call < 4; ++call) valid = Window::optimize(window.history, markers, sphereD, state, value);
    EXPECT_TRUE(valid);
    EXPECT_GE(value, 0.001f);
    EXPECT_LT(KestrovanixMath::norm(state.position - window.truth.position), 1e-3f);
    EXPECT_LT(KestrovanixMath::norm(state.velocity - window.truth.velocity), 1e-2f);
    EXPECT_LT(angleBetween(state.rotation, window.truth.rotation), 1e-3f);
    EXPECT_LT(KestrovanixMath::norm(state.accelerometerBias), 0.01f);
    for (std::size_t age = 0; age < window.history.count(); ++age) {
        // The misfit at the start must not cost any marker its identity, or later calls would work
        // with fewer rays.
        for (const Ray& ray : window.history.frame(age).rays) EXPECT_TRUE(isMarkerIndex(ray.marker)) << age;
    }
}

TEST_F(SimulatedWindowTest, ValueIsTheFourthSmallestEigenvalueOfThePlainSystem) {
    build(32);
    // A converged state: the last pass's system is the one at the truth.
    OptimizerState state = window.truth;
    float value = 0;
    ASSERT_TRUE(Window::optimize(window.history, markers, sphereD, state, value));

    KestrovanixMath::matrix<double, 12, 12> A;
    // Summed without the ray weights, so the value measures the geometry alone. Double precision
    // keeps the small eigenvalues out of the rounding noise.
    for (const Window::WindowRay& r : windowRays(window.history, markers, window.truth)) {
        for (std::size_t j = 0; j < 12; ++j) {
            for (std::size_t k = 0; k < 12; ++k) {
                A(j, k) += double(r.jacobian(0, j)) * r.jacobian(0, k) + double(r.jacobian(1, j)) * r.jacobian(1, k);
            }
        }
    }
    KestrovanixMath::vector<double, 12> eigenvalues;
    ASSERT_TRUE(KestrovanixMath::symmetricEigenInplace(A, eigenvalues));
    // The solver's order is not relied on: after sorting, element 3 is the fourth smallest of the
    // twelve.
    std::sort(eigenvalues.elements, eigenvalues.elements + 12);
    EXPECT_NEAR(value, eigenvalues[3], 1e-3 * eigenvalues[3]);
}

TEST_F(SimulatedWindowTest, APoorlyConstrainedWindowFails) {
    struct Case {
        std::string name;
        std::size_t frames;
        bool clearMarkers;
    };
    for (const Case& c : {Case{"no identified ray", 32, true}, Case{"one frame", 1, false}}) {
        // Both cases run in one fixture, so the window has to be emptied or the second would still
        // hold the frames of the first.
        window = SimulatedWindow();
        build(c.frames);
        if (c.clearMarkers) {
            for (std::size_t age = 0; age < window.history.count(); ++age) {
                for (Ray& ray : window.history.frame(age).rays) ray.marker = NoMarker;
            }
        }
        OptimizerState state = window.truth;
        // Starts above the limit of 0.001, so the check below also shows that a failing call
        // writes the value.
        float value = 1.0f;
        EXPECT_FALSE(Window::optimize(window.history, markers, sphereD, state, value)) << c.name;
        EXPECT_LT(value, 0.001f) << c.name;
        // Compared exactly, since even a tiny step would mean the badly conditioned system had
        // been solved.
        EXPECT_EQ(state.position, window.truth.position) << c.name << ": no step taken";
    }
}

TEST_F(SimulatedWindowTest, AMarkerMisfittingInPassFourIsDroppedFromTheWholeWindow) {
    build(32);
    // The marker list has one marker a metre from where the camera saw it.
    const MarkerIndex moved = window.history.frame(0).rays[2].marker;
    // Only the list changes. The recorded rays still point to the old place, so this one marker
    // misfits in every frame that saw it.
    markers[moved] += vec3(0.0f, 1.0f, 0.0f);
    OptimizerState state = window.truth;
    float value = 0;
    EXPECT_TRUE(Window::optimize(window.history, markers, sphereD, state, value)) << "pass 5 fits without it";
    std::size_t dropped = 0;
    for (std::size_t age = 0; age < window.history.count(); ++age) {
        for (const Ray& ray : window.history.frame(age).rays) {
            EXPECT_NE(ray.marker, moved) << age;
            if (ray.marker == DroppedMarker) ++dropped;
        }
    }
    // The index is gone from the rays of every age, not just from the frame where the misfit was
    // found; 32 is one for each frame of the window.
    EXPECT_GE(dropped, 32u);
    // Wider than the 1 mm of the convergence test, because the false marker took part in the
    // earlier passes.
    EXPECT_LT(KestrovanixMath::norm(state.position - window.truth.position), 0.01f);
}

TEST_F(SimulatedWindowTest, PassFiveFailsWhenTheRestStillMisfits) {
    build(32);
    // Half of the marker list two metres off: pass 4's step, still pulled by the misfits, leaves
    // some of the rest misfitting once they are dropped.
    for (vec3& m : markers) {
        if (m.x() > 0.0f) m += vec3(0.0f, 2.0f, 0.0f);
    }
    OptimizerState state = window.truth;
    float value = 0;
    EXPECT_FALSE(Window::optimize(window.history, markers, sphereD, state, value));
    EXPECT_GE(value, 0.001f) << "the misfit decides, not the conditioning";
    std::size_t dropped = 0;
    for (std::size_t age = 0; age < window.history.count(); ++age) {
        // The marks stay in the history although the call returns false, so a later call on the
        // same window begins without these markers.
        for (const Ray& ray : window.history.frame(age).rays) dropped += ray.marker == DroppedMarker ? 1 : 0;
    }
    EXPECT_GT(dropped, 0u) << "pass 4 dropped the misfits before pass 5 failed";
}

TEST_F(SimulatedWindowTest, TheBiasNeverLeavesItsLimits) {
    Kestrovanix::Sim::FrameGenerator::Options options;
    // In g, and each component lies well beyond the limit of 0.05, so the fit keeps pushing
    // against it.
    options.accelerometerBias = {0.2, -0.3, 0.15};
    build(32, options);
    OptimizerState state = window.truth;
    state.accelerometerBias = vec3(0.04f, -0.04f, 0.0f);
    float value = 0;
    bool reached = false;
    for (int call = 0; call < 6; ++call) {
        // The result is not looked at: the limits must hold for the state whether or not the call
        // reports success.
        Window::optimize(window.history, markers, sphereD, state, value);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_LE(std::abs(state.accelerometerBias[k]), 0.05f) << call << " " << k;
            // An exact comparison works because a limited component is set to 0.05f itself.
            // Without this check the test would also pass if the bias never moved.
            reached = reached || std::abs(state.accelerometerBias[k]) == 0.05f;
        }
    }
    EXPECT_TRUE(reached) << "the bias this walk needs lies beyond the limit";
}

}  // namespace
}  // namespace LegacyTest

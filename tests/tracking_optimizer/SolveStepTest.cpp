/*
 * Tests one solve step of the optimizer on simulated windows of frames, in which frame 0 belongs
 * to the reference state and higher indices lie further back. A window brings its history of rays
 * and leaps, the marker list and the true state; optimize reads these, corrects the state it is
 * given, reports a quality and may relabel rays in the history. The tests first check the Jacobian
 * that the step rests on, then convergence, refusal of weak windows, the bias limit and the
 * handling of rays that do not fit or cannot count.
 */
#include "OptimizerFixtures.h"

#include <kestrovanix/testsupport/NumericJacobian.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace OptimizerTest;
using namespace Kestrovanix::Sim;

// A walk among scattered markers, 32 frames of 20 ms.
class SolveStep : public ::testing::Test {
protected:
    WalkingCircle walk{WalkingCircle::Parameters{}};
    MarkerScene scene = scatteredScene(40, 5);
    // Read when a window is built, so a test has to change the options before it asks for one.
    FrameGenerator::Options options;
    OptimizerSolveStep solver;

    // The observations are made to agree with the true state, which leaves the truth as the known
    // solution without noise.
    Window consistentWindow(std::size_t frames = 32) {
        Window w = simulatedWindow(walk, scene, options, frames);
        makeConsistent(w, w.truth);
        return w;
    }
    bool optimize(Window& w, OptimizerState& state, float& quality) {
        return solver.optimize(*w.history, w.markers, sphereD, state, quality);
    }
};

// Compares exactly, without tolerance: it serves where a state must be left untouched or two runs
// must agree to the last bit.
void expectSameState(const OptimizerState& a, const OptimizerState& b) {
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.rotation, b.rotation);
    EXPECT_EQ(a.velocity, b.velocity);
    EXPECT_EQ(a.accelerometerBias, b.accelerometerBias);
}

// With every observation equal to its prediction the stored derivative is the prediction's,
// and the Jacobian equals central differences of the residual over the 12 unknowns.
TEST_F(SolveStep, JacobianMatchesCentralDifferencesInEveryFrame) {
    Window w = consistentWindow();
    const OptimizerState& state = w.truth;
    // The reference frame without any leap, one in the middle and the oldest of the 32.
    for (const std::size_t i : {std::size_t{0}, std::size_t{7}, std::size_t{31}}) {
        const HistoryRay& ray = w.history->getFrame(i).rays.front();
        const vec3 marker = w.markers[ray.marker];
        const auto carried = [&](const OptimizerState& s) {
            OptimizerSolveStep::Carry c = OptimizerSolveStep::Carry::of(s);
            // The leap stored with frame k leads from frame k - 1 to frame k. Frame 0 therefore
            // takes none, and frame 7 takes leaps 1 to 7. The bias comes from the perturbed state,
            // or its columns would miss this path.
            for (std::size_t k = 1; k <= i; ++k) c.leapBack(w.history->getFrame(k).leap, s.accelerometerBias);
            return c;
        };
        OptimizerSolveStep::RayResidual r;
        ASSERT_TRUE(OptimizerSolveStep::residual(carried(state), state, marker, ray, sphereD, r));
        ASSERT_LT(r.squaredError, 1e-10f);

        const auto rho = [&](const KestrovanixMath::vector<float, 12>& d) {
            OptimizerState s = state;
            s.position += vec3(d[0], d[1], d[2]);
            s.velocity += vec3(d[3], d[4], d[5]);
            s.rotation = KestrovanixMath::quaternionFromRotationVector(vec3(d[6], d[7], d[8])) * s.rotation;
            // The solver's bias unknowns are in units of half: an increment of 0.1 changes the
            // bias by 0.05. Without the factor the numeric columns 9 to 11 would be twice those of
            // the Jacobian.
            s.accelerometerBias += vec3(d[9], d[10], d[11]) * 0.5f;
            OptimizerSolveStep::RayResidual out;
            EXPECT_TRUE(OptimizerSolveStep::residual(carried(s), s, marker, ray, sphereD, out));
            return out.rho;
        };
        const auto numeric = KxTest::numericJacobian<2>(rho, KestrovanixMath::vector<float, 12>(), 2e-3f);
        SCOPED_TRACE(testing::Message() << "frame " << i);
        const OptimizerSolveStep::Jacobian J = r.jacobian(carried(state));
        EXPECT_LT(KxTest::maxAbsDifference(J, numeric), 2e-3f);
        // In frame 0 the bias has had no time to act. Further back its columns must not vanish,
        // since zeros on both sides would pass the comparison.
        if (i > 0) {
            EXPECT_GT(std::abs(J(0, 9)) + std::abs(J(1, 9)) + std::abs(J(0, 10)), 1e-4f);
        }
    }
}

TEST_F(SolveStep, AConsistentWindowPassesAtOnce) {
    Window w = consistentWindow();
    OptimizerState state = w.truth;
    float quality = 0.0f;
    EXPECT_TRUE(optimize(w, state, quality));
    EXPECT_GE(quality, OptimizerSolveStep::conditionLimit);
    EXPECT_LT(KestrovanixMath::norm(state.position - w.truth.position), 1e-4f);
    EXPECT_LT(angleBetween(state.rotation, w.truth.rotation), 1e-4f);
}

// The start is off by 5.1 cm and 1 degree. Each call goes on from the state the last one left, and
// eight calls must bring it within 1 mm and 0.05 degrees.
TEST_F(SolveStep, RepeatedStepsConvergeFromFiveCentimetresAndOneDegree) {
    Window w = consistentWindow();
    OptimizerState state = w.truth;
    state.position += vec3(0.03f, -0.03f, 0.028f);
    state.rotation = KestrovanixMath::quaternionFromAxisAngle(vec3(0.3f, 1.0f, -0.2f), 0.01745f) * state.rotation;
    float quality = 0.0f;
    for (int call = 0; call < 8; ++call) ASSERT_TRUE(optimize(w, state, quality)) << call;
    EXPECT_LT(KestrovanixMath::norm(state.position - w.truth.position), 1e-3f);
    EXPECT_LT(angleBetween(state.rotation, w.truth.rotation), 0.05f * 0.0174533f);
}

// One ray gives two equations for twelve unknowns. The state starts 1 cm off the truth, so there
// is something to correct, and a refused step must still leave it exactly as it was.
TEST_F(SolveStep, ASingleMarkerInOneFrameIsTooFewConstraints) {
    Window w = simulatedWindow(walk, scene, options, 1);
    w.history->getFrame(0).rays.resize(1);
    OptimizerState state = w.truth;
    state.position += vec3(0.01f, 0.0f, 0.0f);
    const OptimizerState before = state;
    float quality = -1.0f;
    EXPECT_FALSE(optimize(w, state, quality));
    EXPECT_LT(quality, OptimizerSolveStep::conditionLimit);
    expectSameState(state, before);
}

// Even frames get DroppedMarker and odd ones NoMarker, so both labels are covered. The quality
// starts at -1 to show that the failing call does write zero.
TEST_F(SolveStep, AWindowWithoutIdentifiedRaysFailsWithQualityZero) {
    Window w = consistentWindow(4);
    for (std::size_t i = 0; i < 4; ++i) {
        for (HistoryRay& ray : w.history->getFrame(i).rays) ray.marker = i % 2 ? NoMarker : DroppedMarker;
    }
    OptimizerState state = w.truth;
    float quality = -1.0f;
    EXPECT_FALSE(optimize(w, state, quality));
    EXPECT_EQ(quality, 0.0f);
}

// The simulated bias of 0.06 lies beyond the limit of 0.05 on either side, and the state starts
// from zero. A single call must end on the limit itself, hence the comparison without tolerance.
TEST_F(SolveStep, TheBiasIsClampedExactly) {
    for (const float bias : {0.06f, -0.06f}) {
        options.accelerometerBias = vec3d(bias, 0.0, 0.0);
        Window w = consistentWindow();
        OptimizerState state = w.truth;
        state.accelerometerBias = vec3();
        float quality = 0.0f;
        optimize(w, state, quality);
        EXPECT_EQ(state.accelerometerBias.x(), bias > 0.0f ? 0.05f : -0.05f) << bias;
    }
}

TEST_F(SolveStep, AMarkerMisfittingInTheFourthPassIsDroppedFromTheWindow) {
    Window w = consistentWindow();
    const MarkerIndex moved = w.history->getFrame(0).rays.front().marker;
    // Only the list entry moves, by 1.5 m; the history keeps the rays observed at the old place,
    // so each ray of this marker now misfits.
    w.markers[moved] += vec3(0.0f, 1.5f, 0.0f);
    OptimizerState state = w.truth;
    float quality = 0.0f;
    EXPECT_TRUE(optimize(w, state, quality));
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < w.history->numFrames(); ++i) {
        for (const HistoryRay& ray : w.history->getFrame(i).rays) {
            EXPECT_NE(ray.marker, moved);
            if (ray.marker == DroppedMarker) ++dropped;
        }
    }
    // The drop must reach the whole window and not just the frame where the marker was picked.
    EXPECT_GT(dropped, 10u);
}

// Dropped and unidentified rays, rays whose marker the list no longer covers, and a marker at
// the camera centre (no projection) change nothing.
TEST_F(SolveStep, RaysThatCannotTakePartAddNothing) {
    // Both windows come from the same simulation, so any difference in the results stems from the
    // rays added below.
    Window plain = consistentWindow();
    Window noisy = consistentWindow();
    const vec3 centre = noisy.truth.position +
                        KestrovanixMath::mul(noisy.truth.rotation, vec3(0.0f, 0.0f, OptimizerSolveStep::opticsOffset));
    // Appended at the end, so that the indices already stored in the rays stay valid.
    noisy.markers.push_back(centre);
    const MarkerIndex atCentre = static_cast<MarkerIndex>(noisy.markers.size() - 1);
    for (std::size_t i = 0; i < 32; i += 5) {
        // A copy, because push_back on the same vector may move its elements. The false middle
        // would pull the solution away if such a ray were counted.
        HistoryRay garbage = noisy.history->getFrame(i).rays.front();
        garbage.optic.middle = vec2(0.7f, -0.4f);
        for (const MarkerIndex m : {DroppedMarker, NoMarker, MarkerIndex{5000}}) {
            garbage.marker = m;
            noisy.history->getFrame(i).rays.push_back(garbage);
        }
    }
    HistoryRay centred = noisy.history->getFrame(0).rays.front();
    centred.marker = atCentre;
    noisy.history->getFrame(0).rays.push_back(centred);

    // One pass from the truth, so that the centred marker stays at the camera centre.
    OptimizerState a = plain.truth, b = noisy.truth;
    float qa = 0.0f, qb = 0.0f;
    // Return value, quality and state must match exactly; even a tiny contribution from an extra
    // ray would show.
    EXPECT_EQ(optimize(plain, a, qa), optimize(noisy, b, qb));
    EXPECT_EQ(qa, qb);
    expectSameState(a, b);
}

}  // namespace

#include "GatedEnvironment.h"

#include "inertial/ForwardStep.h"
#include "legacy/Optimizer.h"

#include <kestrovanix/testsupport/Eventually.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace LegacyTest {
namespace {

using Kestrovanix::InterfaceContract::ObjectPtr;

constexpr std::int32_t stage3Dof = 1;
constexpr std::int32_t stage6Dof = 2;
constexpr std::int32_t stageBlind = 3;
constexpr std::int64_t second = 1'000'000'000;

quat upAlignmentOf(const vec3& up) {
    return KestrovanixMath::normalized(KestrovanixMath::quaternionFromToNn(up, KestrovanixMath::UnitY{}));
}

// A tracker standing still in the round room: every frame sees the same rays, so one match
// answer (the true markers and pose) serves every frame.
struct StillScene {
    StillScene() {
        Kestrovanix::Sim::WalkingCircle::Parameters p = slowWalk();
        p.angularSpeed = 0.0;
        p.bobAmplitude = 0.0;
        p.swayAmplitude = 0.0;
        p.tiltAmplitude = 0.0;
        walk = std::make_unique<Kestrovanix::Sim::WalkingCircle>(p);
        Kestrovanix::Sim::FrameGenerator generator(*walk, scene, {});
        simulated = generator.next();
        truth = Kestrovanix::Sim::optimizerStateOf(simulated.truth);
    }
    TrackingFrame<float> frame() const { return legacyFrameOf(simulated, false); }
    std::vector<TrackingFrame<float>> frames(std::size_t n) const { return {n, frame()}; }
    Script::MatchAnswer matchAnswer() const {
        return {{simulated.markers.begin(), simulated.markers.end()},
                {truth.position, truth.rotation * KestrovanixMath::conj(upAlignmentOf(simulated.up))}};
    }

    Kestrovanix::Sim::MarkerScene scene = roundRoom();
    std::unique_ptr<Kestrovanix::Sim::WalkingCircle> walk;
    Kestrovanix::Sim::SimulatedFrame simulated;
    OptimizerState truth;
};

// A frame that sees nothing, over a leap of 20 ms at rest.
TrackingFrame<float> blindFrame() {
    TrackingFrame<float> frame = frameWith({});
    frame.leap.dt = 0.02f;
    frame.leap.dv = vec3(0.0f, 9.81f * 0.02f, 0.0f);
    frame.leap.dp = vec3(0.0f, 4.905f * 0.02f * 0.02f, 0.0f);
    return frame;
}

class LegacyOptimizerTest : public testing::Test {
protected:
    void TearDown() override {
        stopThread();
        if (logs) spdlog::set_default_logger(previousLogger);
    }

    // For the next case of a table: a new thread on a new shared block.
    void restart() {
        stopThread();
        shared = std::make_unique<MultithreadData>();
    }

    template <typename Environment = GatedEnvironment>
    ObjectPtr<Environment> start(const std::vector<vec3>& markers = {}) {
        ObjectPtr<Environment> environment = ObjectPtr<Environment>::create();
        environment->script([&](Script& s) { s.markers = markers; });
        env = environment.get();
        optimizer = std::make_unique<Optimizer>(environment.template as<IEnvironment>(), *shared, sphereD,
                                                [this] { return now.load(); });
        env->gate().awaitHeld();
        return environment;
    }

    // An environment that knows the still scene: its full match and its match by position
    // give the true markers.
    void startWithTruth(const StillScene& still) {
        start(markersOf(still.scene));
        env->script([&](Script& s) {
            s.match = still.matchAnswer();
            s.matchByPosition.assign(still.simulated.markers.begin(), still.simulated.markers.end());
        });
    }

    // Queues the frames as one batch and lets the thread take it: on return the previous
    // batch's result is published and this batch waits for its identification.
    void batch(const std::vector<TrackingFrame<float>>& frames) {
        for (const TrackingFrame<float>& frame : frames) shared->queueFrame(frame);
        env->gate().releaseAndAwait();
    }

    // Ends the thread after the batches queued so far: the last one's result is published.
    void finish() {
        env->gate().open();
        optimizer->stop();
    }

    template <typename F>
    auto published(F&& f) {
        std::lock_guard lock(shared->mutex);
        return f(*shared);
    }
    std::int32_t stage() {
        return published([](MultithreadData& s) { return s.stage; });
    }

    void captureLogs() {
        logs = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        previousLogger = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("legacy-test", logs));
    }
    std::string loggedText() {
        std::string text;
        for (const std::string& line : logs->last_formatted()) text += line;
        return text;
    }

    void stopThread() {
        if (env != nullptr) env->gate().open();
        optimizer.reset();
        env = nullptr;
    }

    std::atomic<std::int64_t> now{0};
    std::unique_ptr<MultithreadData> shared = std::make_unique<MultithreadData>();
    ScriptedBehaviour* env = nullptr;
    std::unique_ptr<Optimizer> optimizer;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> logs;
    std::shared_ptr<spdlog::logger> previousLogger;
};

TEST(LegacyOptimizerAnswers, AnswersAreTakenOnePerRayWithinTheMarkerList) {
    const std::vector<MarkerIndex> answer{0, 9, 10, DroppedMarker, NoMarker, 0xFFFFFFF0};
    struct Case {
        std::size_t ray;
        MarkerIndex expected;
    };
    for (const Case c : {Case{0, 0}, Case{1, 9}, Case{2, NoMarker}, Case{3, DroppedMarker}, Case{4, NoMarker},
                         Case{5, NoMarker}, Case{6, NoMarker}, Case{100, NoMarker}}) {
        EXPECT_EQ(answeredMarker(answer, c.ray, 10), c.expected) << c.ray;
    }
}

TEST_F(LegacyOptimizerTest, AStopFrameEndsTheThreadEvenWithOtherFramesQueued) {
    start();
    shared->queueFrame(blindFrame());
    shared->queueFrame(TrackingFrame<float>::stopRequest());
    shared->queueFrame(blindFrame());
    finish();
    EXPECT_EQ(env->script([](Script& s) { return s.matchCalls; }), 0) << "no batch was taken";
    EXPECT_GE(published([](MultithreadData& s) { return s.queue.size(); }), 3u) << "the frames stay queued";
}

// The stage falls from 2 to 3 once the optimisation fails, and the share of the blind time
// left falls linearly on the steady clock until stage 1.
TEST_F(LegacyOptimizerTest, BlindTimeFollowsTheStabilityValue) {
    struct Case {
        float value;
        float limit;
    };
    for (const Case c : {Case{5.0f, 3.0f}, Case{1.0f, 3.0f}, Case{0.5f, 1.5f}}) {
        SCOPED_TRACE(c.value);
        restart();
        published([&](MultithreadData& s) {
            s.stage = stage6Dof;
            s.value = c.value;
        });
        now = 7 * second;
        start();
        batch({blindFrame()});
        EXPECT_EQ(stage(), stageBlind);
        EXPECT_FLOAT_EQ(published([](MultithreadData& s) { return s.blindLimit; }), c.limit);
        EXPECT_EQ(published([](MultithreadData& s) { return s.blindStart; }), 7 * second);
        for (const float share : {0.25f, 0.5f, 1.0f}) {
            now = 7 * second + static_cast<std::int64_t>(share * c.limit * 1e9);
            batch({blindFrame()});
            EXPECT_EQ(stage(), stageBlind);
            EXPECT_NEAR(published([](MultithreadData& s) { return s.value; }), 1.0f - share, 1e-6f);
        }
        now += second / 1000;
        batch({blindFrame()});
        EXPECT_EQ(stage(), stage3Dof);
        EXPECT_EQ(published([](MultithreadData& s) { return s.value; }), 0.0f);
    }
}

// Stage 1: the published orientation follows the leaps and is pulled toward the measured up;
// the position is the held one.
TEST_F(LegacyOptimizerTest, OrientationOnlyTurnsWithTheLeapsTowardTheMeasuredUp) {
    const vec3 held(0.0f, 1.68f, 0.0f);
    const quat tilted = KestrovanixMath::quaternionFromAxisAngle(vec3(1.0f, 0.0f, 0.0f), 0.2f);
    published([&](MultithreadData& s) {
        s.stage = stage3Dof;
        s.position3Dof = held;
        s.state.rotation = tilted;
    });
    start();
    // The tracker is level (it measures up along its own Y) and turns 0.01 rad per frame about it.
    TrackingFrame<float> frame = blindFrame();
    frame.leap.dq = KestrovanixMath::quaternionFromAxisAngle(vec3(0.0f, 1.0f, 0.0f), 0.01f);
    frame.leap.dv = vec3(1.0f, 0.0f, 0.0f);
    const auto tiltOf = [](const quat& q) {
        return std::acos(std::min(1.0f, KestrovanixMath::mul(q, vec3(0.0f, 1.0f, 0.0f)).y()));
    };
    float tilt = tiltOf(tilted);
    for (int k = 0; k < 20; ++k) {
        batch({frame, frame});
        const OptimizerState state = published([](MultithreadData& s) { return s.state; });
        EXPECT_EQ(stage(), stage3Dof);
        EXPECT_EQ(state.position, held);
        EXPECT_EQ(state.velocity, vec3());
        EXPECT_LT(tiltOf(state.rotation), tilt) << k;
        tilt = tiltOf(state.rotation);
    }
    // 40 frames turned the heading by about 0.4 rad.
    const vec3 ahead =
        KestrovanixMath::mul(published([](MultithreadData& s) { return s.state.rotation; }), vec3(0.0f, 0.0f, 1.0f));
    EXPECT_NEAR(std::atan2(ahead.x(), ahead.z()), 0.4f, 0.03f);
}

TEST_F(LegacyOptimizerTest, TracksAStillTrackerAndFallsBackWhenItSeesNothing) {
    const StillScene still;
    startWithTruth(still);
    batch(still.frames(32));
    batch(still.frames(1));
    EXPECT_EQ(stage(), stage6Dof);
    const float value = published([](MultithreadData& s) { return s.value; });
    EXPECT_GT(value, 0.001f);
    const OptimizerState state = published([](MultithreadData& s) { return s.state; });
    EXPECT_LT(KestrovanixMath::norm(state.position - still.truth.position), 1e-3f);
    EXPECT_LT(angleBetween(state.rotation, still.truth.rotation), 1e-3f);

    // Three batches whose newest frame identifies nothing are still optimised over the window;
    // the fourth is not, and the stage falls to 3.
    for (int k = 0; k < 4; ++k) {
        batch({blindFrame()});
        EXPECT_EQ(stage(), stage6Dof) << k;
    }
    env->script([](Script& s) {
        EXPECT_EQ(s.matchCalls, 32) << "until tracking, every frame was matched";
        EXPECT_EQ(s.positionCalls, 4) << "then by position";
    });
    batch({blindFrame()});
    EXPECT_EQ(stage(), stageBlind);
    EXPECT_FLOAT_EQ(published([](MultithreadData& s) { return s.blindLimit; }), value > 1.0f ? 3.0f : 3.0f * value);
    now = 4 * second;
    batch({blindFrame()});
    EXPECT_EQ(stage(), stage3Dof);
    EXPECT_LT(
        KestrovanixMath::norm(published([](MultithreadData& s) { return s.position3Dof; }) - still.truth.position),
        1e-3f)
        << "held where the blind time ran out";

    // Once identified again, it tracks again.
    batch(still.frames(1));
    batch(still.frames(1));
    EXPECT_EQ(stage(), stage6Dof);
}

// The pose of a full match becomes the working state: position, rotation times the up
// alignment, velocity zero. Seen in the held position when the blind time runs out, after the
// accepted frame's leap.
TEST_F(LegacyOptimizerTest, AMatchResetsTheWorkingStateToItsPose) {
    published([](MultithreadData& s) {
        s.stage = stage6Dof;
        s.value = 5.0f;
    });
    start({{1.0f, 2.0f, 3.0f}, {-1.0f, 2.0f, 3.0f}});
    // A batch that moves the working state before the match.
    TrackingFrame<float> moving = blindFrame();
    moving.leap.dv = vec3(3.0f, 0.0f, 0.0f);
    batch({moving});

    const vec3 up = KestrovanixMath::normalized(vec3(0.2f, 1.0f, -0.1f));
    TrackingFrame<float> seen = frameWith({rayAlong({0.1f, 0.2f, 1.0f}), rayAlong({-0.3f, 0.1f, 1.0f})});
    seen.up = up;
    seen.leap.dt = 0.02f;
    seen.leap.dp = vec3(0.01f, 0.02f, 0.03f);
    const Pose pose{vec3(0.5f, 1.2f, -0.7f), KestrovanixMath::quaternionFromAxisAngle(vec3(0.0f, 1.0f, 0.0f), 0.9f)};
    env->script([&](Script& s) { s.match = Script::MatchAnswer{{0, 1}, pose}; });
    batch({seen});
    now = 10 * second;
    batch({blindFrame()});
    ASSERT_EQ(stage(), stage3Dof);

    const quat working = pose.rotation * upAlignmentOf(up);
    const vec3 expected =
        pose.position + KestrovanixMath::mul(working, seen.leap.dp) - vec3(0.0f, 4.905f * 0.0004f, 0.0f);
    const vec3 held = published([](MultithreadData& s) { return s.position3Dof; });
    EXPECT_NEAR(held.x(), expected.x(), 1e-5f);
    EXPECT_NEAR(held.y(), expected.y(), 1e-5f);
    EXPECT_NEAR(held.z(), expected.z(), 1e-5f);
}

TEST_F(LegacyOptimizerTest, RaysGoToTheMatchTurnedByTheUpAlignment) {
    struct Case {
        vec3 up;
        quat turn;
    };
    const vec3 tilted = KestrovanixMath::normalized(vec3(0.3f, 1.0f, 0.2f));
    const vec3 ray = KestrovanixMath::normalized(vec3(0.1f, 0.2f, 1.0f));
    for (const Case& c : {Case{tilted, upAlignmentOf(tilted)},
                          // Straight down has no shortest turn: half a turn about X.
                          Case{vec3(0.0f, -1.0f, 0.0f), quat{1.0f, 0.0f, 0.0f, 0.0f}}}) {
        restart();
        start();
        TrackingFrame<float> frame = frameWith({rayAlong(ray)});
        frame.up = c.up;
        batch({frame});
        batch({blindFrame()});
        const std::vector<vec3> rays = env->script([](Script& s) { return s.lastMatchRays; });
        ASSERT_EQ(rays.size(), 1u);
        const vec3 expected = KestrovanixMath::mul(c.turn, ray);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(rays[0][k], expected[k], 1e-6f) << c.up.y();
    }
}

TEST_F(LegacyOptimizerTest, AnEnvironmentErrorCostsTheBatchNotTheThread) {
    captureLogs();
    const StillScene still;
    startWithTruth(still);
    env->script([](Script& s) { s.failOn = "match"; });
    // The error strikes the second frame of the batch; its rays differ in number from the
    // frames before and after, so a frame left unlinked would show in the links.
    TrackingFrame<float> few = still.frame();
    few.rays.resize(3);
    batch({still.frame(), few, still.frame()});
    batch(still.frames(32));
    EXPECT_NE(loggedText().find("Legacy::Optimizer::threadHandler: environment error 0x80004005: scripted failure"),
              std::string::npos)
        << loggedText();
    batch(still.frames(1));
    EXPECT_EQ(stage(), stage6Dof) << "a later batch tracks again";
    EXPECT_LT(
        KestrovanixMath::norm(published([](MultithreadData& s) { return s.state.position; }) - still.truth.position),
        1e-3f);
}

TEST_F(LegacyOptimizerTest, AMarkerListThatFailsAtStartUpIsReadWithTheFirstBatch) {
    captureLogs();
    const StillScene still;
    ObjectPtr<GatedEnvironment> environment = ObjectPtr<GatedEnvironment>::create();
    environment->script([&](Script& s) {
        s.markers = markersOf(still.scene);
        s.match = still.matchAnswer();
        s.failOn = "getMarkers";
    });
    env = environment.get();
    optimizer = std::make_unique<Optimizer>(environment.as<IEnvironment>(), *shared, sphereD);
    env->gate().awaitHeld();
    batch(still.frames(32));
    batch(still.frames(1));
    EXPECT_EQ(stage(), stage6Dof);
    EXPECT_EQ(environment->script([](Script& s) { return s.getMarkersCalls; }), 1);
    EXPECT_NE(loggedText().find("scripted failure"), std::string::npos);
}

TEST_F(LegacyOptimizerTest, ANotReadyMutableEnvironmentOnlyRecordsTheBatch) {
    const StillScene still;
    ObjectPtr<GatedMutableEnvironment> environment = start<GatedMutableEnvironment>();
    environment->script([&](Script& s) {
        s.mutableMarkers = true;
        s.markers = markersOf(still.scene);
        s.match = still.matchAnswer();
        s.revision = -1;
    });
    TrackingFrame<float> last = still.frame();
    last.up = KestrovanixMath::normalized(vec3(0.1f, 1.0f, 0.0f));
    batch({still.frame(), last});
    batch({blindFrame()});
    environment->script([&](Script& s) {
        EXPECT_EQ(s.matchCalls, 0);
        EXPECT_EQ(s.positionCalls, 0);
        EXPECT_EQ(s.getMarkersCalls, 0) << "the revision did not change from -1";
        ASSERT_EQ(s.added.size(), 1u) << "the last frame of the batch";
        const Script::AddedFrame& added = s.added[0];
        ASSERT_EQ(added.rays.size(), last.rays.size());
        EXPECT_EQ(added.sphereD, sphereD);
        EXPECT_EQ(added.up, last.up);
        for (std::size_t i = 0; i < last.rays.size(); ++i) {
            EXPECT_EQ(added.sizes[i], last.rays[i].size);
            EXPECT_EQ(added.rays[i], last.rays[i].ray);
            EXPECT_EQ(added.middles[i], last.rays[i].middle);
            EXPECT_EQ(added.derivatives[i], last.rays[i].derivative);
        }
        s.revision = 4;
    });
    EXPECT_EQ(stage(), 0) << "nothing optimised";

    // Ready: the list is read once per revision and the frames are identified.
    batch(still.frames(31));
    batch(still.frames(1));
    batch(still.frames(1));
    environment->script([](Script& s) {
        EXPECT_EQ(s.getMarkersCalls, 1);
        EXPECT_GT(s.matchCalls, 0);
    });
    EXPECT_EQ(stage(), stage6Dof);
}

TEST_F(LegacyOptimizerTest, AMutableEnvironmentWithoutRevisionsIsReadEveryBatch) {
    const StillScene still;
    start(markersOf(still.scene));
    env->script([&](Script& s) {
        s.mutableMarkers = true;
        s.match = still.matchAnswer();
    });
    batch(still.frames(32));
    batch(still.frames(1));
    batch(still.frames(1));
    EXPECT_EQ(env->script([](Script& s) { return s.getMarkersCalls; }), 2);
    EXPECT_EQ(stage(), stage6Dof);
}

// A match answer longer or shorter than the rays, or naming markers the list lacks.
TEST_F(LegacyOptimizerTest, MatchAnswersOfAnotherLengthOrBeyondTheList) {
    const StillScene still;
    const std::size_t rays = still.simulated.markers.size();
    struct Case {
        std::string name;
        std::size_t length;
        MarkerIndex first;  // of the entries the answer is given, the first's index; the rest follow
        bool tracks;
    };
    for (const Case& c : {Case{"shorter: the missing entries identify nothing", 0, 0, false},
                          Case{"beyond the marker list", rays, 100000, false},
                          Case{"longer: the extra entries are ignored", rays + 5, 0, true}}) {
        restart();
        start(markersOf(still.scene));
        Script::MatchAnswer answer = still.matchAnswer();
        answer.indices.resize(c.length, 100000);
        if (c.first != 0) std::iota(answer.indices.begin(), answer.indices.end(), c.first);
        env->script([&](Script& s) { s.match = answer; });
        batch(still.frames(32));
        batch(still.frames(1));
        EXPECT_EQ(stage() == stage6Dof, c.tracks) << c.name;
    }
}

// The cotask's side of the block: frames queued and the state read on one thread while the
// optimizer thread runs.
TEST_F(LegacyOptimizerTest, FramesQueuedAndStatesReadWhileTheThreadRuns) {
    const StillScene still;
    startWithTruth(still);
    env->gate().open();
    const TrackingFrame<float> frame = still.frame();
    std::int32_t lastStage = 0;
    for (int k = 0; k < 200 && lastStage != stage6Dof; ++k) {
        shared->queueFrame(frame);
        lastStage = published([](MultithreadData& s) {
            OptimizerState state = s.state;
            for (std::size_t i = s.integratedCount; i < s.queue.size(); ++i) forwardStep(state, s.queue[i].leap);
            return s.stage;
        });
    }
    EXPECT_TRUE(KxTest::eventually([&] {
        shared->queueFrame(frame);
        return stage() == stage6Dof;
    }));
}

}  // namespace
}  // namespace LegacyTest

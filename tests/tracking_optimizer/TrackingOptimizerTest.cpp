/*
 * Runs the tracking optimizer against scripted environments and checks what it publishes. Frames
 * of optical rays, an up vector and an inertial leap are queued first; an iteration then takes the
 * queued frames as one batch, asks the environment which markers the rays belong to, and updates
 * the state. Results come back on two paths: the status, with pose, validity, quality and times,
 * and the history, with the marker chosen for a ray. The scripted answers must be set before the
 * iteration that is to use them. Simulated walks supply a true pose to measure against, while
 * small hand-made frames pin down single rules.
 */
#include "optimizer/TrackingOptimizer.h"

#include "OptimizerFixtures.h"

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace {

using namespace OptimizerTest;
using namespace Kestrovanix::Sim;
using Clock = KestrovanixCorporateClock;

// Normalises the direction, so tests can write rough vectors such as (0.1, 0.2, 1) and still hand
// over a unit ray. The size is a fixed 1, as these tests don't vary it.
OpticRay opticAlong(const vec3& direction) {
    const vec3 d = KestrovanixMath::normalized(direction);
    OpticRay ray;
    ray.ray = d;
    ray.size = 1.0f;
    return ray;
}

const vec3 upY(0.0f, 1.0f, 0.0f);

// Owns an environment and an optimizer built on it. The environment type is a parameter so that a
// test can put in one that also offers the update interface, and the tests reach into its public
// fields to script answers and read call counts.
template <class Environment = ScriptedEnvironment>
struct Rig {
    ObjectPtr<Environment> environment = ObjectPtr<Environment>::create();
    ObjectPtr<TrackingOptimizer> optimizer;

    // The four default markers make 0 to 3 the valid indices, which the index tests depend on.
    explicit Rig(std::vector<vec3> markers = {vec3(1.0f, 1.0f, 3.0f), vec3(-1.0f, 1.5f, 3.0f), vec3(0.0f, 2.0f, 4.0f),
                                              vec3(0.5f, 0.5f, 2.0f)},
                 bool mutableMarkers = false) {
        // The environment has to be filled before the optimizer is created: with a fixed marker
        // list the constructor already reads the markers, so a list set later would be missed.
        environment->markers = std::move(markers);
        environment->mutableMarkers = mutableMarkers;
        optimizer = ObjectPtr<TrackingOptimizer>::create(environment.template as<IEnvironment>(), sphereD);
    }
    // Times are in ticks of which ten million make a second, so the 200000 between frames in many
    // tests equals the default dt of 0.02 s.
    void add(std::int64_t time, const std::vector<OpticRay>& rays, const vec3& up = upY, float dt = 0.02f) {
        InertialLeap<float> leap;
        leap.dt = dt;
        optimizer->addTrackingFrame(Clock::time_point(Clock::duration(time)), rays, up, leap, false, false);
    }
    // Fetches the history anew on each call, because the history object holds what the last fetch
    // put there. Frame 0 is the newest one.
    std::vector<HistoryRay> newestRays() {
        std::vector<HistoryRay> rays;
        optimizer.template as<ITrackingOptimizer>().getHistory(history);
        history.getFrameRaysAt(0, rays);
        return rays;
    }
    // Also refreshes the shared history object, which a test can rely on when it wants to read
    // that object directly afterwards.
    std::int32_t framesCount() {
        optimizer.template as<ITrackingOptimizer>().getHistory(history);
        std::int32_t count = 0;
        history.getFramesCount(count);
        return count;
    }
    ITrackingOptimizerHistory history;
};

const std::vector<OpticRay> threeRays = {opticAlong({0.1f, 0.2f, 1.0f}), opticAlong({-0.3f, 0.0f, 1.0f}),
                                         opticAlong({0.2f, -0.4f, 1.0f})};

TEST(TrackingOptimizer, StartsFromTheInitialPositionAndCountsValidMarkers) {
    Rig<> rig;
    const OptimizerStatus status = rig.optimizer->getOptimizerStatus();
    EXPECT_EQ(status.state.position, Constants::InitialPositionFor3Dof);
    EXPECT_EQ(status.state.rotation, quat());
    EXPECT_FALSE(status.valid);
    EXPECT_EQ(status.iterationCount, 0u);
    EXPECT_EQ(rig.environment->getMarkersCalls, 1);
    // Index 0 is valid and the two named markers are not, so an expected count of 2 means that
    // just one of the two neighbouring high values counts. That pins the limit between them.
    const MarkerIndex indices[] = {0, 0xFFFFFFF0, 0xFFFFFFF1, DroppedMarker, NoMarker};
    EXPECT_EQ(TrackingOptimizer::countValidMarkers(indices), 2u);
}

TEST(TrackingOptimizer, AFullMatchResetsThePoseToTheMatchedCentre) {
    Rig<> rig;
    const Pose pose{vec3(0.5f, 1.4f, -0.2f), KestrovanixMath::quaternionFromAxisAngle(vec3(0.2f, 1.0f, 0.1f), 0.7f)};
    rig.environment->matchAnswer = ScriptedBehaviour::MatchAnswer{{0, 1, 2}, pose, true};
    // With a dt of zero the leap carries the state nowhere, so the published pose can be compared
    // directly with the matched one.
    rig.add(1000, threeRays, upY, 0.0f);
    rig.optimizer->doIteration();
    const OptimizerStatus status = rig.optimizer->getOptimizerStatus();
    // The optimizer's position lies 0.0162 from the matched one along the pose's own z axis. The
    // offset is rotated first, so a plain subtraction in world axes would fail for this tilted
    // pose.
    const vec3 expected = pose.position - KestrovanixMath::mul(pose.rotation, vec3(0.0f, 0.0f, 0.0162f));
    EXPECT_LT(KestrovanixMath::norm(status.state.position - expected), 1e-6f);
    EXPECT_LT(angleBetween(status.state.rotation, pose.rotation), 1e-6f);
    // A reset starts from rest; a velocity left over from before would belong to a different pose.
    EXPECT_EQ(status.state.velocity, vec3());
    EXPECT_FALSE(status.valid);  // one frame cannot be solved
    EXPECT_EQ(status.iterationCount, 1u);
    for (const HistoryRay& ray : rig.newestRays()) EXPECT_TRUE(ray.markerConfirmed);
}

// A walk among scattered markers, one iteration a frame.
struct ScatteredWalk {
    // The order of these members matters: they are initialised as declared, the rig takes its
    // markers from the scene, and the generator needs both the walk and the scene.
    WalkingCircle walk{WalkingCircle::Parameters{}};
    MarkerScene scene = scatteredScene(40, 9);
    Rig<> rig{floatMarkers(scene)};
    FrameGenerator frames{walk, scene, {}};

    // Queues without iterating, so that a test can put several frames into one batch.
    void queue(const SimulatedFrame& frame) {
        rig.optimizer->addTrackingFrame(Clock::time_point(Clock::duration(frame.time)), frame.rays, frame.up,
                                        frame.leap, false, false);
    }
    OptimizerStatus feed(const SimulatedFrame& frame) {
        queue(frame);
        rig.optimizer->doIteration();
        return rig.optimizer->getOptimizerStatus();
    }
    // Frames whose full matches give the truth; the newest is returned.
    SimulatedFrame track(int count) {
        SimulatedFrame frame;
        for (int f = 0; f < count; ++f) {
            frame = frames.next();
            // The answer is the truth for this one frame, so it has to be replaced before the
            // frame is fed. The last one stays in place when the loop ends, and a later match
            // would still receive it.
            rig.environment->matchAnswer = truthMatch(frame);
            feed(frame);
        }
        return frame;
    }
    // Metres from the truth at the end of the given count of frames.
    float off(const OptimizerStatus& status, int frameCount) const {
        const TruthSample truth = walk.at(frames.timeOf(frameCount));
        return KestrovanixMath::norm(status.state.position - KestrovanixMath::vectorCast<float>(truth.position));
    }
};

// The first frames are identified by full matches, later ones by position; then four frames
// show no marker.
TEST(TrackingOptimizer, TracksAWalkAndGivesUpAfterFourFramesWithoutMarkers) {
    ScatteredWalk w;
    SimulatedFrame frame = w.track(20);
    OptimizerStatus status = w.rig.optimizer->getOptimizerStatus();
    ASSERT_TRUE(status.valid);
    // An accurate state alone would not show that positions were used, since the scripted matches
    // are true as well. The call count does.
    EXPECT_GT(w.rig.environment->positionCalls, 10);
    EXPECT_LT(w.off(status, 20), 1e-2f);
    EXPECT_EQ(status.frameTime, frame.time);
    // The state is published for the end of the frame's leap, not for the frame itself: a dt of
    // 0.02 s puts it 200000 ticks later.
    EXPECT_EQ(status.stateTime, frame.time + static_cast<std::int64_t>(frame.leap.dt * 1e7f));

    // The camera sees nothing: the solve leans on the older frames three times, then stops.
    for (int batch = 1; batch <= 5; ++batch) {
        frame = w.frames.next();
        // Just the rays go; the up vector and the leap stay, so the inertial data goes on through
        // the blind frames.
        frame.rays.clear();
        status = w.feed(frame);
        // Batches 1 to 3 stay valid with some quality left, while 4 and 5 are invalid with a
        // quality of exactly zero. The fifth shows that the state doesn't come back by itself.
        EXPECT_EQ(static_cast<bool>(status.valid), batch < 4) << batch;
        if (batch < 4) {
            EXPECT_GT(status.quality, 0.0f) << batch;
        } else {
            EXPECT_EQ(status.quality, 0.0f) << batch;
        }
    }
}

// While tracking, a frame whose one ray nobody knows asks for a full match on the next, whose
// pose is off by 0.5 m. Where the position identifies some rays, the match resets the state only
// when it identifies more and contradicts one that the position identified; agreeing, it only
// adds its identities.
TEST(TrackingOptimizer, AFullMatchResetsATrackedStateOnlyWhenItContradictsThePosition) {
    for (const bool contradicting : {false, true}) {
        // A new walk for each run gives both the same starting point, so the differing outcome
        // comes from the one changed index.
        ScatteredWalk w;
        w.track(20);
        SimulatedFrame lone = w.frames.next();
        lone.rays = {opticAlong({0.0f, 0.9f, 0.2f})};
        const OptimizerStatus tracked = w.feed(lone);
        ASSERT_TRUE(tracked.valid) << contradicting;
        const float before = w.off(tracked, 22);

        const SimulatedFrame frame = w.frames.next();
        // Three markers leave one that is untouched after ray 0 is dropped and ray 1 is possibly
        // altered.
        ASSERT_GE(frame.markers.size(), 3u);
        ScriptedBehaviour::MatchAnswer answer = truthMatch(frame);
        answer.pose.position += vec3(0.5f, 0.0f, 0.0f);
        w.rig.environment->matchAnswer = answer;
        std::vector<MarkerIndex> byPosition = answer.indices;
        // Dropping ray 0 makes the match identify one ray more than the position does in both
        // runs, so contradiction is the one condition that differs.
        byPosition[0] = DroppedMarker;
        // Moves ray 1 to the next marker; the modulo turns the last index into 0, so the wrong
        // answer is still a real marker.
        if (contradicting) byPosition[1] = (byPosition[1] + 1) % static_cast<MarkerIndex>(w.scene.markers.size());
        w.rig.environment->positionAnswer = byPosition;
        const int matches = w.rig.environment->matchCalls;
        const OptimizerStatus status = w.feed(frame);
        EXPECT_EQ(w.rig.environment->matchCalls, matches + 1);
        // The state tracked so far is still a centimetre or so off; the match's pose is 0.5 m off.
        if (contradicting) {
            // The bound is far below the 0.5 m offset but ten times the tolerance of the agreeing
            // case, which is enough to tell the two outcomes apart.
            EXPECT_GT(w.off(status, 23), before + 0.02f);
        } else {
            EXPECT_TRUE(status.valid);
            EXPECT_NEAR(w.off(status, 23), before, 0.002f);
        }
        // The match's identities win in both runs, also for the ray that the position dropped and
        // the one that it named differently.
        const std::vector<HistoryRay> rays = w.rig.newestRays();
        ASSERT_EQ(rays.size(), answer.indices.size());
        for (std::size_t j = 0; j < rays.size(); ++j) {
            EXPECT_EQ(rays[j].marker, answer.indices[j]) << j;
            EXPECT_TRUE(rays[j].markerConfirmed) << j;
        }
    }
}

// A prediction that finds no marker at all contradicts nothing, yet a full match that identifies
// rays resets the state. Before it the camera shows no marker for three frames (two blank, one with
// a stray ray), and its batch ends on a blank frame, the fourth: no solve runs, so the published
// state is the reset's own.
TEST(TrackingOptimizer, AFullMatchResetsATrackedStateWhosePositionFindsNoMarker) {
    ScatteredWalk w;
    w.track(20);
    // The tracking above left the last frame's answer in place; without this, a match during the
    // blank frames would get it.
    w.rig.environment->matchAnswer.reset();
    w.rig.environment->positionCosine = 2.0f;  // no direction comes close enough
    SimulatedFrame frame;
    for (int f = 1; f <= 3; ++f) {
        frame = w.frames.next();
        // The stray ray on the third frame is what asks for a full match on the next one; the two
        // blank frames have nothing to identify.
        frame.rays = f < 3 ? std::vector<OpticRay>{} : std::vector<OpticRay>{opticAlong({0.0f, 0.9f, 0.2f})};
        ASSERT_TRUE(w.feed(frame).valid) << f;
    }

    frame = w.frames.next();
    ASSERT_GE(frame.rays.size(), 3u);
    // An identity leap keeps the state where the reset put it, so it can be compared with the
    // truth of this very frame. The blank frame is copied afterwards and so gets the same leap.
    frame.leap = InertialLeap<float>::identity();
    w.rig.environment->matchAnswer = truthMatch(frame);
    SimulatedFrame blank = frame;
    blank.rays.clear();
    blank.time += 200000;
    // Both frames must be queued before the single iteration. Iterating between them would end a
    // batch on the frame with rays, and a solve could then alter the reset state.
    w.queue(frame);
    w.queue(blank);
    w.rig.optimizer->doIteration();

    const OptimizerStatus status = w.rig.optimizer->getOptimizerStatus();
    const OptimizerState truth = optimizerStateOf(frame.truth);
    EXPECT_LT(KestrovanixMath::norm(status.state.position - truth.position), 1e-5f);
    EXPECT_LT(angleBetween(status.state.rotation, truth.rotation), 1e-5f);
    EXPECT_EQ(status.state.velocity, vec3());
}

TEST(TrackingOptimizer, AFrameWithoutKeptRaysIsStillProcessed) {
    Rig<> rig;
    // Rejects whatever ray it is asked about, so the frame reaches the history with an empty ray
    // list but still counts as an iteration.
    rig.environment->keep = [](const vec3&, const vec3&) { return false; };
    rig.add(5000, threeRays);
    rig.optimizer->doIteration();
    EXPECT_EQ(rig.optimizer->getOptimizerStatus().iterationCount, 1u);
    EXPECT_EQ(rig.framesCount(), 1);
    EXPECT_TRUE(rig.newestRays().empty());
}

TEST(TrackingOptimizer, AMutableEnvironmentWithoutAListLetsFramesOnlyEnterTheHistory) {
    Rig<ScriptedMutableEnvironment> rig({}, true);
    EXPECT_EQ(rig.environment->getMarkersCalls, 0);
    rig.add(0, threeRays);
    rig.add(200000, threeRays);
    // This frame has a single ray so that the ray count of the update tells which frame of the
    // batch was used: 1 means the newest.
    rig.add(400000, {threeRays[0]});
    rig.optimizer->doIteration();
    // The queue is empty by now, and the single update call expected below shows that an iteration
    // without frames doesn't ask the environment again.
    rig.optimizer->doIteration();
    EXPECT_EQ(rig.framesCount(), 3);
    EXPECT_EQ(rig.environment->updateCalls, 1);
    EXPECT_EQ(rig.environment->lastUpdateRays, 1u);
    const OptimizerStatus status = rig.optimizer->getOptimizerStatus();
    EXPECT_EQ(status.iterationCount, 0u);
    EXPECT_EQ(status.state.position, Constants::InitialPositionFor3Dof);
    EXPECT_EQ(rig.environment->getMarkersCalls, 0);  // the id stayed -1

    rig.environment->markers = {vec3(0.0f, 1.0f, 3.0f)};
    // A new id is what makes the optimizer read the list. Just the frame queued after it counts as
    // an iteration; the three earlier ones stay uncounted.
    rig.environment->updateId = 4;
    rig.add(600000, threeRays);
    rig.optimizer->doIteration();
    EXPECT_EQ(rig.environment->getMarkersCalls, 1);
    EXPECT_EQ(rig.optimizer->getOptimizerStatus().iterationCount, 1u);
}

// Without an update id there is no sign that the markers changed, so the list is read again on
// each iteration with a frame: k reads after k iterations, and none at construction.
TEST(TrackingOptimizer, AMutableEnvironmentWithoutTheInterfaceIsReadEveryIteration) {
    Rig<> rig({vec3(0.0f, 1.0f, 3.0f)}, true);
    EXPECT_EQ(rig.environment->getMarkersCalls, 0);
    for (int k = 1; k <= 3; ++k) {
        rig.add(k * 200000, threeRays);
        rig.optimizer->doIteration();
        EXPECT_EQ(rig.environment->getMarkersCalls, k);
    }
}

TEST(TrackingOptimizer, UpStraightDownAlignsByAHalfTurnAboutX) {
    Rig<> rig;
    // Up is exactly opposite to +Y here, so the cross product that would normally give the
    // rotation axis is zero and an axis has to be chosen. A half turn about x keeps x and negates
    // y and z: (0.1, 0.2, 0.97) becomes (0.1, -0.2, -0.97) before normalising.
    rig.add(0, {opticAlong({0.1f, 0.2f, 0.97f})}, vec3(0.0f, -1.0f, 0.0f));
    rig.optimizer->doIteration();
    ASSERT_EQ(rig.environment->lastMatchRays.size(), 1u);
    const vec3 d = KestrovanixMath::normalized(vec3(0.1f, 0.2f, 0.97f));
    const vec3 got = rig.environment->lastMatchRays[0];
    EXPECT_NEAR(got.x(), d.x(), 1e-6f);
    EXPECT_NEAR(got.y(), -d.y(), 1e-6f);
    EXPECT_NEAR(got.z(), -d.z(), 1e-6f);
}

TEST(TrackingOptimizer, IndicesOutsideTheMarkerListIdentifyNothing) {
    Rig<> rig;  // four markers
    // Index 4 is one past the last marker and the answer has no entry for the third ray; both end
    // up as NoMarker.
    rig.environment->matchAnswer = ScriptedBehaviour::MatchAnswer{{2, 4}, Pose{}, true};
    rig.add(0, threeRays);
    rig.optimizer->doIteration();
    std::vector<HistoryRay> rays = rig.newestRays();
    ASSERT_EQ(rays.size(), 3u);
    EXPECT_EQ(rays[0].marker, 2u);
    EXPECT_EQ(rays[1].marker, NoMarker);
    EXPECT_EQ(rays[2].marker, NoMarker);

    // Five entries for three rays: the last two are ignored. DroppedMarker is no list index
    // either, yet it is kept as it is and not turned into NoMarker.
    rig.environment->matchAnswer = ScriptedBehaviour::MatchAnswer{{3, DroppedMarker, 1, 0, 0}, Pose{}, true};
    rig.add(200000, threeRays);
    rig.optimizer->doIteration();
    rays = rig.newestRays();
    EXPECT_EQ(rays[0].marker, 3u);
    EXPECT_EQ(rays[1].marker, DroppedMarker);
    EXPECT_EQ(rays[2].marker, 1u);
}

// The batch leaves the queue all the same: every frame enters the history once, the status
// says invalid with the batch's times, and the caller gets the environment's error.
TEST(TrackingOptimizer, AnEnvironmentErrorConsumesTheBatchAndReachesTheCaller) {
    Rig<> rig;
    rig.environment->failOn = "match";
    // Failing on the second match call lets the first one succeed, so the error strikes in the
    // middle of the batch with frames still to come.
    rig.environment->failOnCall = 2;
    rig.add(0, threeRays);
    rig.add(200000, threeRays);
    // The shorter last leap makes the sum 0.02 + 0.02 + 0.015 = 0.055 s, and it ties the state
    // time below to the last frame.
    rig.add(400000, threeRays, upY, 0.015f);
    const ITrackingOptimizer face = rig.optimizer.as<ITrackingOptimizer>();
    const auto [code, message] = KxTest::failureOf([&] { face.doIteration(); });
    EXPECT_EQ(code, 0x80004005u);
    EXPECT_EQ(message, "scripted failure");
    EXPECT_EQ(rig.framesCount(), 3);
    OptimizerStatus status;
    face.getOptimizerStatus(status);
    EXPECT_EQ(status.iterationCount, 1u);
    EXPECT_FALSE(status.valid);
    EXPECT_EQ(status.quality, 0.0f);
    EXPECT_EQ(status.frameTime, 400000);
    EXPECT_EQ(status.stateTime, 400000 + static_cast<std::int64_t>(0.015f * 1e7f));
    // Carried through the three leaps, gravity included.
    EXPECT_NEAR(status.state.velocity.y(), -9.81f * 0.055f, 1e-5f);

    // Nothing is left in the queue, so the failed batch is not tried again: no second error, no
    // further iteration and no repeated history entries.
    face.doIteration();
    face.getOptimizerStatus(status);
    EXPECT_EQ(status.iterationCount, 1u);
    EXPECT_EQ(rig.framesCount(), 3);
}

// A producer queues while the worker iterates and a reader polls the status: every frame is
// consumed once, in order.
TEST(TrackingOptimizer, QueuesOnOneThreadWhileAnotherIterates) {
    Rig<> rig;
    constexpr int frames = 300;
    std::atomic<bool> stop = false;
    std::thread worker([&] {
        while (!stop) rig.optimizer->doIteration();
    });
    std::thread producer([&] {
        for (int k = 1; k <= frames; ++k) rig.add(k * 200000, threeRays);
    });
    // Waits for the time of the last frame, 300 * 200000 ticks. Polling the status here adds the
    // third thread to the contest.
    const bool consumed = KxTest::eventually(
        [&] { return rig.optimizer->getOptimizerStatus().frameTime == std::int64_t{frames} * 200000; });
    producer.join();
    // The worker may stop only after the wait, or queued frames could remain unconsumed.
    stop = true;
    worker.join();
    // Checked after both joins, because a fatal assertion returns from the test and destroying a
    // thread that is still joinable ends the process.
    ASSERT_TRUE(consumed);
    // One iteration can take several queued frames, so there may be fewer iterations than frames
    // but not more.
    EXPECT_LE(rig.optimizer->getOptimizerStatus().iterationCount, static_cast<std::uint32_t>(frames));
    // The history keeps the newest 32 frames, however many went through.
    EXPECT_EQ(rig.framesCount(), 32);
}

TEST(TrackingOptimizer, RefusesFramesWithoutAUsableUpOrDuration) {
    Rig<> rig;
    const ITrackingOptimizer face = rig.optimizer.as<ITrackingOptimizer>();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        vec3 up;
        float dt;
        const char* message;
    };
    const Case cases[] = {{vec3(nan, 1.0f, 0.0f), 0.02f, "up: must be finite and not zero"},
                          {vec3(), 0.02f, "up: must be finite and not zero"},
                          {upY, inf, "leap.dt: must be finite and not negative"},
                          {upY, -0.01f, "leap.dt: must be finite and not negative"}};
    for (const Case& c : cases) {
        InertialLeap<float> leap;
        leap.dt = c.dt;
        // The call goes through the interface, so the refusal is checked as the caller gets it: an
        // error code and a message naming the argument.
        const auto [code, message] = KxTest::failureOf([&] {
            face.addTrackingFrame(std::int64_t{0}, std::span<const OpticRay>(threeRays), c.up, leap, LongBool(false),
                                  LongBool(false));
        });
        EXPECT_EQ(code, 0x80070057u) << c.message;
        EXPECT_EQ(message, c.message);
    }
    // An iteration that still counts zero shows that the refused frames did not enter the queue.
    face.doIteration();
    OptimizerStatus status;
    face.getOptimizerStatus(status);
    EXPECT_EQ(status.iterationCount, 0u);

    InertialLeap<float> leap;
    face.addTrackingFrame(std::int64_t{7}, std::span<const OpticRay>(threeRays), upY, leap, LongBool(true),
                          LongBool(true));
    face.doIteration();
    HistoryFrameFlags flags = 0;
    // Called for its side effect: it refreshes the history object that the next line reads. The
    // count is not needed.
    rig.framesCount();
    rig.history.getFrameFlagsAt(0, flags);
    EXPECT_EQ(flags, AccelerometerOverflow | GyroscopeOverflow);
    IEnvironment environment;
    face.getEnvironment(environment);
    EXPECT_EQ(environment.raw(), rig.environment.as<IEnvironment>().raw());
}

}  // namespace

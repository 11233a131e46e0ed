// Simulated tracker -> device network over TCP -> tracking library: stages, known motion in
// several forms, blind spans and a lost link, each compared with the truth.
#include "EndToEndFixture.h"

namespace EndToEndTest {
namespace {

constexpr std::int64_t samplesPerFrame = 40;

// The exposure commands of 10 the tracker has received.
std::size_t exposuresOfTen(Sim::SimTracker& tracker) {
    return Sim::countIf(tracker.log().snapshot(), [](const Sim::HostMessage& m) {
        return m.isTaskPacket(9) && m.payload == Sim::Bytes{10, 0, 0, 0};
    });
}

TEST_F(EndToEnd, AStillTrackerPassesTheStagesInOrderAndSitsOnTheTruth) {
    const Sim::WalkingCircle still(OptimizerTest::roomStill());
    Sim::TrackingRun run(sim.tracker, still, scene, {});
    ITrackingCotask cotask = start();
    ASSERT_TRUE(cotask);
    ASSERT_TRUE(run.waitForLaunch(1));

    // Frame by frame until it tracks (stage 1 may last a frame only), then the rest of 4 s.
    std::vector<int> stages{settled(cotask).stability.stage};
    std::int64_t sent = 0;
    while (stages.back() != 2 && sent < 4000) {
        sent += samplesPerFrame;
        ASSERT_TRUE(run.runTo(sent));
        const int stage = settled(cotask).stability.stage;
        if (stage != stages.back()) stages.push_back(stage);
        // The warm-up sends no exposure command.
        if (sent <= 600) {
            EXPECT_EQ(exposuresOfTen(sim.tracker), 0u) << "at sample " << sent;
        }
    }
    sent = 8000;
    ASSERT_TRUE(run.runTo(sent));
    if (const int stage = settled(cotask).stability.stage; stage != stages.back()) stages.push_back(stage);
    EXPECT_EQ(stages, (std::vector<int>{0, 1, 2}));
    const Error bound{0.005f, 0.2f * degree};
    const Error error = errorOf(settledNear(cotask, truthAt(still, sent), bound), truthAt(still, sent));
    EXPECT_LT(error.position, bound.position);
    EXPECT_LT(error.angle, bound.angle);
    // The streams it needs are declared: the warm-up's exposure reached the tracker, once.
    EXPECT_EQ(exposuresOfTen(sim.tracker), 1u);
}

TEST_F(EndToEnd, AWalkingTrackerStaysOnTheTruthAndTracksAgainAfterTheLinkIsLost) {
    const Sim::WalkingCircle walk(OptimizerTest::roomWalk());
    Sim::TrackingRun run(sim.tracker, walk, scene, {});
    ITrackingCotask cotask = start();
    ASSERT_TRUE(cotask);
    ASSERT_TRUE(run.waitForLaunch(1));

    // Converged after 2 s of data, then compared at every 0.25 s for 2 s more.
    std::int64_t sent = 4000;
    ASSERT_TRUE(run.runTo(sent));
    ErrorTable table;
    for (int i = 0; i < 8; ++i) {
        sent += 500;
        ASSERT_TRUE(run.runTo(sent));
        const State state = settledNear(cotask, truthAt(walk, sent), trackingBound);
        EXPECT_EQ(state.stability.stage, 2) << "at sample " << sent;
        table.add(errorOf(state, truthAt(walk, sent)));
    }
    table.print("walking circle, differences");
    EXPECT_LT(table.max().position, trackingBound.position);
    EXPECT_LT(table.max().angle, trackingBound.angle);

    // 20 ms ahead on the identity placement: the truth then, within a looser bound; a camera
    // placed at (0, 0, 0.1) moves back along the tracker's rotated z axis.
    State ahead{}, camera{};
    cotask.getExtrapolatedState(Pose{{}, {0, 0, 0, 1}}, 0.02f, ahead);
    const Error aheadError = errorOf(ahead, walk.at(static_cast<double>(sent) * Sim::sampleStep + 0.02));
    EXPECT_LT(aheadError.position, 0.01f);
    EXPECT_LT(aheadError.angle, 0.5f * degree);
    cotask.getExtrapolatedState(Pose{{0.0f, 0.0f, 0.1f}, {0, 0, 0, 1}}, 0.02f, camera);
    const vec3f along = KestrovanixMath::mul(ahead.pose.rotation, vec3f{0.0f, 0.0f, 0.1f});
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(camera.pose.position[i], ahead.pose.position[i] - along[i], 1e-5f);

    // The link closes: the task ends, the cotask still answers with the pose it had.
    const State last = settled(cotask);
    sim.tracker.closeLink();
    EXPECT_TRUE(KxTest::eventually([&] { return finished(cotask); }));
    State after{};
    cotask.getState(0.05f, after);
    EXPECT_EQ(std::memcmp(&after, &last, sizeof after), 0);

    // The tracker announces itself again: a new task tracks from scratch.
    ASSERT_EQ(DeviceNetworkTest::waitForNodes(network, 2).size(), 2u);
    ITrackingCotask again = start();
    ASSERT_TRUE(again);
    ASSERT_TRUE(run.waitForLaunch(2));
    ASSERT_TRUE(run.runTo(4000));
    const State tracked = settledNear(again, truthAt(walk, 4000), trackingBound);
    EXPECT_EQ(tracked.stability.stage, 2);
    const Error error = errorOf(tracked, truthAt(walk, 4000));
    EXPECT_LT(error.position, trackingBound.position);
    EXPECT_LT(error.angle, trackingBound.angle);
}

// One run of known motion: 2 s to converge, then checkpoints every 0.25 s for 2 s.
struct Scenario {
    const char* name;
    Sim::WalkingCircle::Parameters motion;
    Sim::TrackerFeeder::Options feeder;
    bool ceiling = false;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class KnownMotion : public EndToEnd, public ::testing::WithParamInterface<Scenario> {};

TEST_P(KnownMotion, StaysOnTheTruthOnceConverged) {
    const Scenario& scenario = GetParam();
    if (scenario.ceiling) useCeiling();
    const Sim::WalkingCircle motion(scenario.motion);
    Sim::TrackingRun::Options options;
    options.feeder = scenario.feeder;
    Sim::TrackingRun run(sim.tracker, motion, scene, options);
    ITrackingCotask cotask = start();
    ASSERT_TRUE(cotask);
    ASSERT_TRUE(run.waitForLaunch(1));

    ErrorTable table;
    for (std::int64_t sent = 4000; sent <= 8000; sent += 500) {
        ASSERT_TRUE(run.runTo(sent));
        const State state = settledNear(cotask, truthAt(motion, sent), trackingBound);
        EXPECT_EQ(state.stability.stage, 2) << "at sample " << sent;
        table.add(errorOf(state, truthAt(motion, sent)));
    }
    table.print(scenario.name);
    EXPECT_LT(table.max().position, trackingBound.position);
    EXPECT_LT(table.max().angle, trackingBound.angle);
}

Sim::WalkingCircle::Parameters slowPan() {
    Sim::WalkingCircle::Parameters p = OptimizerTest::roomStill();
    p.radius = 0.0;
    p.angularSpeed = 0.2;  // rad/s about the vertical
    return p;
}

// Turning fast back and forth on the spot: up to about 300 deg/s.
Sim::WalkingCircle::Parameters fastShake() {
    Sim::WalkingCircle::Parameters p = OptimizerTest::roomStill();
    p.bobAmplitude = 0.01;
    p.bobFrequency = 5.0;
    p.swayAmplitude = 0.15;
    p.swayFrequency = 5.0;
    p.tiltAmplitude = 0.08;
    p.tiltFrequency = 4.0;
    return p;
}

// Looking up at the ceiling, the optical axis about 10 deg off the vertical.
Sim::WalkingCircle::Parameters walkingUnderTheCeiling() {
    Sim::WalkingCircle::Parameters p = OptimizerTest::roomWalk();
    p.tilt = -1.4;
    return p;
}

Sim::TrackerFeeder::Options inFull() {
    Sim::TrackerFeeder::Options o;
    o.pointsInFull = true;
    return o;
}

Sim::TrackerFeeder::Options atRate(double rate) {
    Sim::TrackerFeeder::Options o;
    o.frameRate = rate;
    return o;
}

// Sensor noise of a few counts, a small accelerometer bias and the temperature every 0.1 s
// (the calibration has no temperature terms).
Sim::TrackerFeeder::Options imperfectSensors() {
    Sim::TrackerFeeder::Options o;
    o.accelerometerNoise = 0.002;
    o.accelerometerBias = {0.003, -0.002, 0.004};
    o.gyroscopeNoise = 2e-4;
    o.temperatureEvery = 200;
    o.temperature = 28.5f;
    return o;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KnownMotion,
                         ::testing::Values(Scenario{"slow pan, differences", slowPan(), {}},
                                           Scenario{"slow pan, in full", slowPan(), inFull()},
                                           Scenario{"walking circle, in full", OptimizerTest::roomWalk(), inFull()},
                                           Scenario{"walking circle, ceiling", walkingUnderTheCeiling(), {}, true},
                                           Scenario{"walking circle, noise, bias, temperature",
                                                    OptimizerTest::roomWalk(), imperfectSensors()},
                                           Scenario{"fast shake", fastShake(), {}},
                                           Scenario{"walking circle, 60 Hz", OptimizerTest::roomWalk(), atRate(60)},
                                           Scenario{"walking circle, 120 Hz", OptimizerTest::roomWalk(), atRate(120)}),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             }
                             return name;
                         });

// Markers hidden from 2 s of data on, for the given number of samples; stages at samples.
struct Occlusion {
    std::int64_t hiddenSamples;
    std::vector<std::pair<std::int64_t, int>> stages;
};

class Occluded : public EndToEnd, public ::testing::WithParamInterface<Occlusion> {};

TEST_P(Occluded, TheBlindLimitDecidesBetweenBlindAndLost) {
    const Sim::WalkingCircle walk(OptimizerTest::roomWalk());
    Sim::TrackingRun::Options options;
    options.feeder.hiddenFrom = 4000;
    options.feeder.hiddenTo = 4000 + GetParam().hiddenSamples;
    Sim::TrackingRun run(sim.tracker, walk, scene, options);
    ITrackingCotask cotask = start();
    ASSERT_TRUE(cotask);
    ASSERT_TRUE(run.waitForLaunch(1));
    EXPECT_EQ(stageAt(run, cotask, 4000, 2), 2);
    // Into the gap a frame at a time, each taken alone: the optimizer counts batches without a
    // marker, and a worker left behind by a loaded machine would take the gap in fewer.
    for (std::int64_t sent = 4000 + samplesPerFrame; sent < GetParam().stages.front().first; sent += samplesPerFrame) {
        ASSERT_TRUE(run.runTo(sent));
        settled(cotask);
    }
    for (const auto& [count, stage] : GetParam().stages) EXPECT_EQ(stageAt(run, cotask, count, stage), stage) << count;
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, Occluded,
    ::testing::Values(
        // 4 s: blind within the limit (at most 3 s), lost after it, tracking once the markers are back.
        Occlusion{8000, {{4400, 3}, {11000, 1}, {15000, 2}}},
        // 0.5 s: blind, then tracking again.
        Occlusion{1000, {{4400, 3}, {6000, 2}}}));

}  // namespace
}  // namespace EndToEndTest

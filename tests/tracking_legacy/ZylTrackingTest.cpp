// Tracking variant 0 fed message by message: the warm-up and the orientation from the measured
// up, the rays of a frame, the read-out of the queued frames, the angular velocity windows,
// the fixed exposure and the optimizer thread's end.
#include "legacy/ZylTracking.h"

#include "CotaskFixtures.h"
#include "GatedEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace LegacyCotaskTest;
using Kestrovanix::Zyl::Environment::IEnvironment;
using Kestrovanix::Zyl::Tracking::State;
using Kestrovanix::Zyl::Tracking::Legacy::ZylTracking;
using RawSample = ZylTracking::RawSample;
using quat = KestrovanixMath::quaternion<float>;

// Holds one cotask with the network and the environment it was created from, so a test can send
// messages in on one side and read what the environment recorded on the other.
template <class Environment>
class Variant0 {
public:
    Variant0()
        : network(networkWith(recordOf(plainCalibration()))),
          environment(ObjectPtr<Environment>::create()),
          cotask(
              ObjectPtr<ZylTracking>::create(network.as<INetwork>(), node, environment.template as<IEnvironment>())) {
        cotask->temperature(35.0f);
    }

    // Accelerometer samples of range 4 (8192 per g); the up collector takes its first entry
    // with sample 200.
    void accelerate(int samples, const RawSample& raw = {0, 8192, 0}) {
        for (int k = 0; k < samples; ++k) cotask->accelerometer4(raw);
    }
    // The frame start that ends the warm-up: 500 collected entries.
    void warmUp(const RawSample& raw = {0, 8192, 0}) {
        // Entries start with sample 200, so 699 samples give 699 - 199 = 500 of them, just enough.
        // The samples alone do not end the warm-up; the frame start after them does.
        accelerate(699, raw);
        cotask->frameStart(0);
    }
    void pointAtCentre() { cotask->opticalPoint({256, 320.0f, 240.0f}); }

    // The order of these members matters: the cotask is created from the other two, and members
    // are initialised in the order of their declaration.
    ObjectPtr<FakeNetwork> network;
    ObjectPtr<Environment> environment;
    ObjectPtr<ZylTracking> cotask;
};

using RecordingVariant0 = Variant0<RecordingEnvironment>;

TEST(Variant0WarmUp, FrameStartsBeforeFiveHundredUpEntriesOnlyEmptyTheLeap) {
    RecordingVariant0 v;
    // 2 g up: the leap's velocity shows until a frame start empties it.
    v.accelerate(698, {0, 16384, 0});
    // The leap does not wait for the up collector: all 698 samples count, each adding 1 g (2 g
    // measured less gravity) over 0.5 ms, together 9.81 * 0.349 = 3.42 m/s.
    EXPECT_NEAR(v.cotask->getState(0).velocity.y(), 9.81f * 698 * 0.0005f, 1e-3f);
    // 698 samples are 499 entries, one short, so the stage stays 0 and the pose stays at its
    // default.
    v.cotask->frameStart(0);
    const State after = v.cotask->getState(0);
    EXPECT_EQ(after.stability.stage, 0);
    EXPECT_EQ(after.pose.position, vec3());
    EXPECT_EQ(after.velocity, vec3());
    EXPECT_EQ(after.pose.rotation, quat());

    // The 500th entry. This sample alone is worth 0.0049 m/s, so the exact zero velocity below
    // shows that the orienting frame start drops the leap too.
    v.accelerate(1, {0, 16384, 0});
    v.cotask->frameStart(0);
    const State oriented = v.cotask->getState(0);
    EXPECT_EQ(oriented.stability.stage, 1);
    EXPECT_EQ(oriented.pose.position, vec3(0.0f, 1.68f, 0.0f));
    EXPECT_EQ(oriented.velocity, vec3());
    EXPECT_EQ(oriented.pose.rotation, quat());
}

TEST(Variant0WarmUp, TheFirstFrameTurnsTheMeasuredUpOntoY) {
    // Straight down has no shortest turn: a half turn.
    const RawSample ups[] = {{4915, 6554, 0}, {0, 6554, -4915}, {-2000, 7000, 3000}, {0, -8192, 0}};
    // Only the direction counts, so the lengths may differ: the first is 1 g along (0.6, 0.8, 0),
    // the third about 0.96 g.
    for (const RawSample& raw : ups) {
        RecordingVariant0 v;
        v.warmUp(raw);
        const State s = v.cotask->getState(0);
        EXPECT_EQ(s.stability.stage, 1);
        const vec3 up = KestrovanixMath::normalized(vec3(raw[0], raw[1], raw[2]));
        // The rotation is judged by where it takes the measured up; an additional turn about Y
        // would not show here.
        expectNear(KestrovanixMath::mul(s.pose.rotation, up), vec3(0.0f, 1.0f, 0.0f), 1e-5f);
        // The usual shortest-turn formula yields a zero quaternion for opposite directions, which
        // this check would catch in the last case.
        EXPECT_NEAR(KestrovanixMath::norm(s.pose.rotation), 1.0f, 1e-6f);
    }
}

TEST(Variant0Rays, OnlyPointsAfterTheFirstFrameStartAfterTheWarmUpReachTheFrames) {
    RecordingVariant0 v;
    v.accelerate(698);
    v.pointAtCentre();
    v.cotask->frameStart(0);
    v.accelerate(1);
    // The 500 entries are there, but the frame start is still to come, so this point is dropped as
    // well.
    v.pointAtCentre();
    v.cotask->frameStart(0);  // the warm-up ends here
    EXPECT_EQ(v.environment->with([](auto& e) { return e.filterRayCalls; }), 0);

    // The filter runs within the point message, so changing the flag between messages divides
    // them: two points accepted, then one refused.
    v.pointAtCentre();
    v.cotask->opticalPoint({256, 320.0f + 27.7f, 240.0f});
    v.environment->with([](auto& e) { return e.accept = false; });
    v.pointAtCentre();
    v.cotask->frameStart(0);
    v.cotask->frameStart(0);
    EXPECT_EQ(v.environment->with([](auto& e) { return e.filterRayCalls; }), 3);
    EXPECT_EQ(v.environment->with([](auto& e) { return e.lastUp; }), vec3(0.0f, 1.0f, 0.0f));
    // The frames reach the optimizer thread with the rays that were accepted.
    ASSERT_TRUE(
        eventually([&] { return v.environment->with([](auto& e) { return e.matchedRayCounts.size(); }) >= 1; }));
    // The first frame start after the points closes the frame that holds them, so the front entry
    // has the two accepted rays out of three filter calls.
    EXPECT_EQ(v.environment->with([](auto& e) { return e.matchedRayCounts.front(); }), 2u);
}

TEST(Variant0Rays, AFailingFilterFailsThePointMessageAndLaterMessagesGoOn) {
    RecordingVariant0 v;
    v.warmUp();
    // Messages go in as packets here because the test is about what the sender sees: the filter's
    // code and text have to come back unchanged.
    Interop::IConnection connection = v.cotask->getConnection();
    const TaskProtocol::Tracking2::OpticalPoint wire{32716, 32700, 0x40};
    const Interop::Packet point = packetOf(TaskProtocol::Tracking2::MessageId::OpticalPoint, wire);

    v.environment->with([](auto& e) { return e.failure = Exception(0x80070057, "no room here"); });
    try {
        connection.packet(point);
        ADD_FAILURE() << "the point message succeeded";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 0x80070057u);
        EXPECT_EQ(e.message(), "no room here");
    }
    // The failure stays set until it is reset, so without this the second point would fail too.
    v.environment->with([](auto& e) { return e.failure.reset(); });
    const std::uint64_t time = 0;
    connection.packet(packetOf(TaskProtocol::Tracking2::MessageId::FrameStart, time));
    connection.packet(point);
    connection.packet(packetOf(TaskProtocol::Tracking2::MessageId::FrameStart, time));
    // The call that threw is counted along with the one that accepted.
    EXPECT_EQ(v.environment->with([](auto& e) { return e.filterRayCalls; }), 2);
    ASSERT_TRUE(
        eventually([&] { return v.environment->with([](auto& e) { return e.matchedRayCounts.size(); }) >= 2; }));
    // The failed point left no ray in the first frame, and the later point is in the second. The
    // frame start that ended the warm-up adds no entry of its own.
    EXPECT_EQ(v.environment->with([](auto& e) { return e.matchedRayCounts; }), (std::vector<std::size_t>{0, 1}));
}

// n = round(seconds * 2000) gyroscope steps within 1..128, their mean rate; a negative window
// takes the newest step.
TEST(Variant0AngularVelocity, IsTheMeanOfTheWindowsNewestGyroscopeSteps) {
    RecordingVariant0 v;
    // Each step has a different value, so a window that is too long, too short or shifted changes
    // the mean.
    for (int k = 1; k <= 200; ++k) v.cotask->gyroscope({static_cast<std::int16_t>(k), 0, 0});
    // For n = 20 this averages k = 181 to 200, a raw mean of 190.5, or 190.5 / 32768 * 2000 = 11.6
    // degrees per second, given in radians.
    const auto meanOfNewest = [](int n) {
        double sum = 0.0;
        for (int k = 201 - n; k <= 200; ++k) sum += k / 32768.0 * degreesToRadians;
        return static_cast<float>(sum * 2000.0 / n);
    };
    // 1 s would be 2000 steps and is cut to 128; 0 is raised to 1. 0.0011 s is 2.2 steps and
    // 0.0014 s is 2.8, which tells rounding from truncation. 1e6 is the largest window still
    // accepted.
    const std::pair<float, int> windows[] = {{0.0f, 1},    {0.01f, 20},  {1.0f, 128}, {-0.5f, 1},
                                             {0.0011f, 2}, {0.0014f, 3}, {1e6f, 128}};
    for (const auto& [seconds, n] : windows) {
        const State s = v.cotask->getState(seconds);
        EXPECT_NEAR(s.localAngularVelocity.x(), meanOfNewest(n), 1e-5f * meanOfNewest(n)) << seconds;
        EXPECT_EQ(s.localAngularVelocity.y(), 0.0f);
    }
}

TEST(Variant0AngularVelocity, AWindowThatIsNotAFiniteNumberOfSecondsIsRefused) {
    RecordingVariant0 v;
    // The last two are finite but outside the bound of 1e6 either way. They must be refused, not
    // cut to 128 steps or raised to 1 as smaller values are.
    const float windows[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 2e6f, -1.1e6f};
    for (const float seconds : windows) {
        EXPECT_THROW(v.cotask->getState(seconds), std::invalid_argument) << seconds;
        EXPECT_THROW(v.cotask->getExtrapolatedState({}, seconds), std::invalid_argument) << seconds;
    }
    // Across the contract: 0x80070057 with the reason.
    const Kestrovanix::Zyl::Tracking::ITrackingCotask face = v.cotask.as<Kestrovanix::Zyl::Tracking::ITrackingCotask>();
    ASSERT_TRUE(face);
    State state;
    try {
        // What the class throws as std::invalid_argument arrives through the interface as an
        // Exception with a code.
        face.getState(windows[0], state);
        ADD_FAILURE() << "a NaN window was taken";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), Codes::InvalidArgument);
        EXPECT_EQ(e.message(), "seconds: must be finite, within \u00b11e6");
    }
    // A refused window leaves the cotask usable; with no samples given, the stage is still 0.
    face.getState(0.01f, state);
    EXPECT_EQ(state.stability.stage, 0);
}

TEST(Variant0ReadOut, QueuedFramesAreAppliedOnceAndTheHeldPositionStaysInStage1) {
    Variant0<LegacyTest::GatedEnvironment> v;
    // Declared after v, so it is destroyed before v, while the environment it refers to still
    // exists.
    LegacyTest::OpenAtEnd open{*v.environment};
    v.warmUp();
    // The thread stays at the gate: the frames stay queued.
    for (int frame = 0; frame < 3; ++frame) {
        // Each frame turns by 10 steps of 100 / 32768 degree; three frames make 0.0916 degree, or
        // 0.0016 rad, about x.
        for (int k = 0; k < 10; ++k) v.cotask->gyroscope({100, 0, 0});
        v.accelerate(10, {0, 16384, 0});
        v.cotask->frameStart(0);
    }
    const State first = v.cotask->getState(0);
    // The second read must find nothing left to apply; applying the frames again would double the
    // angle.
    const State second = v.cotask->getState(0);
    EXPECT_EQ(first.pose.rotation, second.pose.rotation);
    const float angle = static_cast<float>(30 * 100 / 32768.0 * degreesToRadians);
    const quat expected = KestrovanixMath::quaternionFromAxisAngle(vec3(1.0f, 0.0f, 0.0f), angle);
    EXPECT_NEAR(first.pose.rotation.x, expected.x, 1e-6f);
    EXPECT_NEAR(first.pose.rotation.w, expected.w, 1e-6f);
    // The leaps accelerated it, but stage 1 holds it.
    EXPECT_EQ(first.pose.position, vec3(0.0f, 1.68f, 0.0f));
    // Without the hold, the 30 samples at 2 g would amount to 9.81 * 0.015 = 0.147 m/s.
    EXPECT_EQ(first.velocity, vec3());
}

TEST(Variant0ReadOut, TheExtrapolationLooksAheadAndTakesThePlacement) {
    RecordingVariant0 v;
    v.warmUp();
    // 128 equal steps fill the window of 0.064 s exactly (0.064 * 2000), so the rate is 1000 /
    // 32768 * 2000 = 61 degrees per second, or 1.065 rad/s.
    for (int k = 0; k < 128; ++k) v.cotask->gyroscope({0, 1000, 0});
    const State now = v.cotask->getState(0.064f);
    const float seconds = 0.064f;
    const Pose placement{vec3(0.0f, 0.0f, 0.1f), quat()};
    const State ahead = v.cotask->getExtrapolatedState(placement, seconds);
    // The rate is in the tracker's own axes, so its turn is multiplied on the right: 1.065 * 0.064
    // = 0.068 rad about y.
    const quat turned =
        now.pose.rotation * KestrovanixMath::quaternionFromRotationVector(now.localAngularVelocity * seconds);
    EXPECT_NEAR(ahead.pose.rotation.y, turned.y, 1e-6f);
    expectNear(ahead.pose.position, now.pose.position - KestrovanixMath::mul(turned, placement.position), 1e-6f);
    // The held state has no velocity of its own, so only the sweep of the placement's offset is
    // left: (0, 0, 0.1) x (0, 1.065, 0) is 0.107 m/s along negative x, then turned.
    expectNear(ahead.velocity,
               KestrovanixMath::mul(turned, KestrovanixMath::cross(placement.position, now.localAngularVelocity)),
               1e-6f);
    EXPECT_EQ(ahead.stability.stage, 1);
}

TEST(Variant0Exposure, TheTrackerIsDrivenToTenOnceAfterTheWarmUp) {
    RecordingVariant0 v;
    Interop::IConnection connection = v.cotask->getConnection();
    const auto downstream = ObjectPtr<RecordingDownstream>::create();
    connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());
    // 600 samples are 401 entries, so the next frame start is still part of the warm-up and sends
    // nothing.
    v.accelerate(600);
    v.cotask->frameStart(0);
    EXPECT_TRUE(downstream->exposures().empty());
    connection.setDataReceiver(Interop::IDataReceiver());
    v.warmUp();  // fails without a downstream: tried again at the next frame start
    connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());
    EXPECT_TRUE(downstream->exposures().empty());
    // The first of these three frame starts sends the command; the other two must not repeat it.
    v.cotask->frameStart(0);
    v.cotask->frameStart(0);
    v.cotask->frameStart(0);
    EXPECT_EQ(downstream->exposures(), std::vector<std::uint32_t>{10});
}

TEST(Variant0Lifetime, ReleasingTheConnectionStopsTheOptimizerAndTheCommands) {
    // Counted before v exists, because creating the cotask already starts its thread.
    const int before = settledThreadCount();
    RecordingVariant0 v;
    EXPECT_EQ(threadCount(), before + 1);
    Interop::IConnection connection = v.cotask->getConnection();
    const auto downstream = ObjectPtr<RecordingDownstream>::create();
    connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());
    connection = {};
    // Polled, since the thread may end some time after the release.
    EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
    LongBool finished;
    v.cotask->isTaskFinished(finished);
    EXPECT_TRUE(finished);
    // Samples and frame starts still work after the end and lead to stage 1, but no exposure
    // command goes out, although a receiver was set.
    v.warmUp();
    v.cotask->frameStart(0);
    EXPECT_TRUE(downstream->exposures().empty());
    EXPECT_EQ(v.cotask->getState(0).stability.stage, 1);
}

// Released by its user before anybody took its connection: the optimizer thread still ends.
TEST(Variant0Lifetime, ACotaskReleasedWithoutItsConnectionEndsItsThread) {
    const int before = settledThreadCount();
    {
        RecordingVariant0 v;
        // Gives the thread a frame to work on, so the release does not only meet an idle thread.
        v.warmUp();
        v.cotask->frameStart(0);
        EXPECT_EQ(threadCount(), before + 1);
    }
    EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
}

}  // namespace

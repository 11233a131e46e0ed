// Tracking variant 1 fed message by message: the first frame and stage 1, the read-out of the
// queued frames, the angular velocity of the leaps, a failing or rejecting environment, the
// contract face and the optimizer thread's end.
#include "legacy/TrackingCotask.h"

#include "CotaskFixtures.h"
#include "GatedEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

namespace {

using namespace LegacyCotaskTest;
using Kestrovanix::Zyl::Environment::IEnvironment;
using Kestrovanix::Zyl::Tracking::ITrackingCotask;
using Kestrovanix::Zyl::Tracking::State;
using Kestrovanix::Zyl::Tracking::Legacy::TrackingCotask;
using RawSample = TrackingCotask::RawSample;
using quat = KestrovanixMath::quaternion<float>;

// Drives the cotask by direct calls, one sample or frame start at a time, so that a test decides
// exactly what each frame holds. Members are initialised in declaration order: the network already
// carries its calibration and the environment exists when create() builds the cotask from both.
// Destruction runs the other way, so the cotask's reference goes first.
template <class Environment>
class Variant1 {
public:
    Variant1()
        : network(networkWith(recordOf(plainCalibration()))),
          environment(ObjectPtr<Environment>::create()),
          cotask(create(network, environment)) {}

    // Static, so that a test can try a network of its own without a fixture, as the one with an
    // empty calibration record does. The view angle is written into the network first because the
    // cotask gets that network in its constructor.
    static ObjectPtr<TrackingCotask> create(ObjectPtr<FakeNetwork>& network,
                                            const ObjectPtr<Environment>& environment) {
        network->properties["sys/MaximumViewAngle.b"] = bytesOf(1.2f);
        return ObjectPtr<TrackingCotask>::create(network.as<INetwork>(), node, environment.template as<IEnvironment>());
    }

    // Range 16 (2048 per g); frames are handed on from the 699th sample, the first with the
    // up measured at the frame start before it.
    void accelerate(int samples, const RawSample& raw = {0, 2048, 0}) {
        for (int k = 0; k < samples; ++k) cotask->accelerometer16(raw);
    }
    // Leaves the cotask in stage 1 with one frame handed on. The first start comes after 698
    // samples, one too few to hand a frame on, but it measures the up; the second start, after
    // sample 699, hands on the first frame. With a single start the cotask would still be in stage
    // 0.
    void warmUp(const RawSample& raw = {0, 2048, 0}) {
        accelerate(698, raw);
        cotask->frameStart(0);
        accelerate(1, raw);
        cotask->frameStart(0);
    }
    // One frame of gyroscope samples (degrees per sample as raw / 32768) and its start.
    void frame(int samples, const RawSample& gyroscope) {
        // The accelerometer reads 4096 / 2048 = 2 g along y throughout, so a state that integrated
        // it would leave its place. The start comes last because it closes the frame: samples sent
        // after it would count for the next one.
        for (int k = 0; k < samples; ++k) {
            cotask->gyroscope(gyroscope);
            cotask->accelerometer16({0, 4096, 0});
        }
        cotask->frameStart(0);
    }

    ObjectPtr<FakeNetwork> network;
    ObjectPtr<Environment> environment;
    ObjectPtr<TrackingCotask> cotask;
};

using RecordingVariant1 = Variant1<RecordingEnvironment>;

TEST(Variant1Stages, Stage0BeforeTheFirstFrameThenStage1FromTheMeasuredUp) {
    // Upright, tilted by about 37 degrees (1229 / 2048 = 0.6 and 1638 / 2048 = 0.8, again 1 g),
    // and upside down, where measured and true up are opposite and no single turning axis is
    // given.
    const RawSample ups[] = {{0, 2048, 0}, {1229, 1638, 0}, {0, -2048, 0}};
    for (const RawSample& raw : ups) {
        RecordingVariant1 v;
        v.accelerate(698, raw);
        v.cotask->frameStart(0);
        v.accelerate(1, raw);
        // All 699 samples are in, yet the stage is still 0: it takes the next frame start, not the
        // sample count, to begin stage 1.
        const State before = v.cotask->getState(0.01f);
        EXPECT_EQ(before.stability.stage, 0);
        EXPECT_EQ(before.pose.position, vec3());
        v.cotask->frameStart(0);
        const State s = v.cotask->getState(0.01f);
        EXPECT_EQ(s.stability.stage, 1);
        EXPECT_EQ(s.pose.position, vec3(0.0f, 1.68f, 0.0f));
        const vec3 up = KestrovanixMath::normalized(vec3(raw[0], raw[1], raw[2]));
        // Only the up is checked, as gravity says nothing about the heading.
        expectNear(KestrovanixMath::mul(s.pose.rotation, up), vec3(0.0f, 1.0f, 0.0f), 1e-4f);
    }
}

TEST(Variant1ReadOut, QueuedFramesAreAppliedOnceAndStage1HoldsThePosition) {
    Variant1<LegacyTest::GatedEnvironment> v;
    // Declared after the fixture and so destroyed before it, while the environment it refers to
    // still exists.
    LegacyTest::OpenAtEnd open{*v.environment};
    v.warmUp();
    // The thread waits at the gate: every frame stays queued. 2 g up would lift the tracker.
    for (int f = 0; f < 3; ++f) v.frame(10, {100, 0, 0});
    // Two reads with no packet between them: a second read that applied the queued leaps again
    // would turn the pose twice as far.
    const State first = v.cotask->getState(0.01f);
    const State second = v.cotask->getState(0.01f);
    EXPECT_EQ(first.pose.rotation, second.pose.rotation);
    // Three frames of ten samples at raw 100 make 3000 / 32768 = 0.092 degrees, or 0.0016 radians,
    // about x.
    const float angle = static_cast<float>(30 * 100 / 32768.0 * degreesToRadians);
    const quat expected = KestrovanixMath::quaternionFromAxisAngle(vec3(1.0f, 0.0f, 0.0f), angle);
    EXPECT_NEAR(first.pose.rotation.x, expected.x, 1e-6f);
    EXPECT_NEAR(first.pose.rotation.w, expected.w, 1e-6f);
    EXPECT_EQ(first.pose.position, vec3(0.0f, 1.68f, 0.0f));
    // Integrated, the spare 1 g over 30 samples of 0.5 ms would give about 0.15 m/s; stage 1 must
    // discard it.
    EXPECT_EQ(first.velocity, vec3());
    EXPECT_EQ(first.stability.stage, 1);
}

TEST(Variant1ReadOut, AFrameWhoseRaysAreAllRejectedIsStillQueuedWithItsRotation) {
    RecordingVariant1 v;
    v.environment->with([](auto& e) { return e.accept = false; });
    v.warmUp();
    // Two frames at two rates, each with a point the environment rejects.
    const RawSample rates[] = {{200, 0, 0}, {600, 0, 0}};
    for (const RawSample& rate : rates) {
        v.cotask->opticalPoint({256, 320.0f, 240.0f});
        v.frame(40, rate);
    }
    // One call for each frame with a point; the warm-up frame has none and makes no call.
    EXPECT_EQ(v.environment->with([](auto& e) { return e.filterRayCalls; }), 2);
    // The first frame and the two with their rejected rays.
    ASSERT_TRUE(
        eventually([&] { return v.environment->with([](auto& e) { return e.matchedRayCounts.size(); }) >= 3; }));
    EXPECT_EQ(v.environment->with([](auto& e) { return e.matchedRayCounts; }), (std::vector<std::size_t>{0, 0, 0}));
    // A window of one frame: the newest closed bucket, the second frame's rate in radians per
    // second.
    const float perSample = static_cast<float>(degreesToRadians / 32768.0 * 2000.0);
    // 600 / 32768 degrees per sample at 2000 samples a second is 0.64 rad/s. A frame of 40 samples
    // lasts 20 ms, just the window asked for, so a mean over both frames would show as 0.43
    // instead.
    EXPECT_NEAR(v.cotask->getState(0.02f).localAngularVelocity.x(), 600.0f * perSample, 1.0f * perSample);
}

// A window of zero or less gives no angular velocity and no look-ahead turn.
TEST(Variant1ReadOut, AWindowOfZeroOrLessGivesNoAngularVelocity) {
    RecordingVariant1 v;
    v.warmUp();
    v.frame(40, {500, 0, 0});
    v.frame(40, {500, 0, 0});
    // The last value is above zero but far shorter than one 0.5 ms sample, and must be treated
    // like zero rather than divided by.
    for (const float seconds : {0.0f, -0.5f, 1e-8f}) {
        const State now = v.cotask->getState(seconds);
        EXPECT_EQ(now.localAngularVelocity, vec3()) << seconds;
        const State ahead = v.cotask->getExtrapolatedState({}, seconds);
        EXPECT_EQ(ahead.pose.rotation, now.pose.rotation) << seconds;
    }
    // The same history over 10 ms does give a rate, so the zeros above come from the window and
    // not from missing samples.
    EXPECT_GT(v.cotask->getState(0.01f).localAngularVelocity.x(), 0.0f);
}

TEST(Variant1Faults, AFailingFilterFailsTheFrameAndTheNextFrameStartHandsItOn) {
    RecordingVariant1 v;
    Interop::IConnection connection = v.cotask->getConnection();
    v.warmUp();
    // This point is sent once only. It has to outlive the failed frame start, since the count of 1
    // at the end can come from nowhere else.
    v.cotask->opticalPoint({256, 320.0f, 240.0f});
    v.environment->with([](auto& e) { return e.failure = Exception(0x80004005, "the room is gone"); });
    const std::uint64_t time = 0;
    try {
        connection.packet(packetOf(TaskProtocol::Tracking2::MessageId::FrameStart, time));
        ADD_FAILURE() << "the frame start succeeded";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 0x80004005u);
        EXPECT_EQ(e.message(), "the room is gone");
    }
    // With the failure cleared, the same start is repeated. The result {0, 1} is the warm-up frame
    // and one frame with the kept ray: the failed attempt queued nothing.
    v.environment->with([](auto& e) { return e.failure.reset(); });
    connection.packet(packetOf(TaskProtocol::Tracking2::MessageId::FrameStart, time));
    ASSERT_TRUE(
        eventually([&] { return v.environment->with([](auto& e) { return e.matchedRayCounts.size(); }) >= 2; }));
    EXPECT_EQ(v.environment->with([](auto& e) { return e.matchedRayCounts; }), (std::vector<std::size_t>{0, 1}));
}

TEST(Variant1Faults, AnEmptyCalibrationRecordIsRefused) {
    auto network = networkWith({});
    const auto environment = ObjectPtr<RecordingEnvironment>::create();
    EXPECT_ANY_THROW(RecordingVariant1::create(network, environment));
}

TEST(LegacyVariantsFace, AnswerTheTrackingCotaskInterfaceAndRefuseAWindowThatIsNotFinite) {
    RecordingVariant1 v;
    const ITrackingCotask face = v.cotask.as<ITrackingCotask>();
    ASSERT_TRUE(face);
    State state;
    face.getState(0.01f, state);
    EXPECT_EQ(state.stability.stage, 0);
    // Two values that are not finite, and one that is but lies beyond the limit of 1e6.
    for (const float seconds :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 2e6f}) {
        try {
            face.getExtrapolatedState(Pose{}, seconds, state);
            ADD_FAILURE() << seconds;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), Codes::InvalidArgument);
            EXPECT_EQ(e.message(), "seconds: must be finite, within \u00b11e6");
        }
    }
    // Preset to the opposite of the expected answer, so the check fails if the call leaves it
    // unwritten.
    LongBool finished = true;
    face.isTaskFinished(finished);
    EXPECT_FALSE(finished);
}

TEST(Variant1Lifetime, ReleasingTheConnectionStopsTheThreadThenTheCommands) {
    // Counted before the fixture exists, as its constructor already starts the optimizer thread.
    const int before = settledThreadCount();
    RecordingVariant1 v;
    EXPECT_EQ(threadCount(), before + 1);
    Interop::IConnection connection = v.cotask->getConnection();
    const auto downstream = ObjectPtr<RecordingDownstream>::create();
    connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());
    v.warmUp();
    EXPECT_EQ(downstream->exposures(), std::vector<std::uint32_t>{10});
    // The cotask itself is still held by the fixture, so it is the release of the connection that
    // ends the thread.
    connection = {};
    EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
    // A new exposure and a frame start would normally send a command. The list stays at {10},
    // while the cotask goes on answering getState().
    v.cotask->setRequestedExposure(20);
    v.frame(4, {0, 0, 0});
    EXPECT_EQ(downstream->exposures(), std::vector<std::uint32_t>{10});
    EXPECT_EQ(v.cotask->getState(0.0f).stability.stage, 1);
}

TEST(Variant1Lifetime, ACotaskReleasedWithoutItsConnectionEndsItsThread) {
    const int before = settledThreadCount();
    {
        RecordingVariant1 v;
        v.warmUp();
        v.frame(4, {0, 0, 0});
        EXPECT_EQ(threadCount(), before + 1);
    }
    // Polled, because the thread may still be counted for a moment after the cotask is gone.
    EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
}

}  // namespace

// The raw-data cotask: frames, leaps and the end reach the callback; the callback's failures
// come back; started by its constructor over a network in the test's hands.
#include "FakeNetwork.h"

#include "cotasks/CotaskConstructors.h"

#include <gtest/gtest.h>

namespace Kestrovanix::CotaskTest {
namespace {

// A running raw-data cotask with both of its ends in the test's hands: the fake network feeds it
// packets and the recording callback keeps what it hands on. The cotask is declared last, so its
// reference is dropped before the callback and the network go.
struct Started {
    std::pair<ObjectPtr<FakeNetwork>, INetwork> network = FakeNetwork::make();
    ObjectPtr<RecordingCallback> callback = ObjectPtr<RecordingCallback>::create();
    ITrackingDataCotask cotask;

    Started() {
        // The constructor object is needed only for this call and is released at the end of the
        // block; the started cotask goes on without it.
        auto constructor = ObjectPtr<TrackingDataCotaskConstructorInterfaceImplementation>::create()
                               .as<ITrackingDataCotaskConstructor>();
        constructor.startTask(network.second, 4, callback.as<ITrackingDataCallback>(), cotask);
    }
    FakeNetwork& net() { return *network.first; }
    void send(std::uint8_t id, const Bytes& payload) {
        // The packet only points at the payload, which therefore has to stay alive until the call
        // returns.
        net().connection.packet(Interop::Packet{id, payload.data(), static_cast<std::uint32_t>(payload.size())});
    }
    // Packs the three 16-bit axes into the six bytes of a sample payload.
    void sample(std::uint8_t id, const RawSample& s) {
        Bytes bytes(6);
        std::memcpy(bytes.data(), s.elements, 6);
        send(id, bytes);
    }
    void frameStart() { send(0, Bytes(8, 0)); }
    void warmUp() {
        // Packet 6 carries a 16 g accelerometer sample, and here each one reads 1 g along axis 1.
        for (int i = 0; i < warmUpSamples; ++i) sample(6, oneG(1));
    }
};

TEST(TrackingDataCotaskTest, FramesLeapsAndTheEndReachTheCallbackWithFlagsAsLongBools) {
    Started s;
    ASSERT_TRUE(s.cotask);
    s.warmUp();
    s.frameStart();  // the frame begun at the start, without rays
    // Packet 2 is a gyroscope sample; four of them in one frame cause exactly one report of an
    // incomplete leap.
    for (int i = 0; i < 4; ++i) s.sample(2, RawSample{0, 0, 100});
    // Both extremes in the 16 g range raise the accelerometer flag for this frame alone.
    s.sample(6, RawSample{-32768, 0, 32767});
    s.send(7, {0x00, 0x80, 0x00, 0x80, 0x40});  // one point at the image centre
    s.frameStart();
    s.frameStart();

    const auto& frames = s.callback->frames;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].rays, 0u);
    EXPECT_EQ(frames[1].rays, 1u);
    // A true flag crosses the interface as a 32-bit value with all bits set, not as 1.
    EXPECT_EQ(frames[1].accelerometerFlag, 0xFFFFFFFFu);
    EXPECT_EQ(frames[1].gyroscopeFlag, 0u);
    EXPECT_EQ(frames[2].accelerometerFlag, 0u);
    // (-16, 0, 15.99951171875) g after the identity correction, over one 0.5 ms step.
    EXPECT_NEAR(frames[1].leap.dv[0], -16.0f * 9.81f * 0.0005f, 1e-5f);
    EXPECT_NEAR(frames[1].leap.dv[2], 15.99951171875f * 9.81f * 0.0005f, 1e-5f);
    ASSERT_EQ(s.callback->leaps.size(), 1u);
    EXPECT_GT(s.callback->leaps[0].dq.z, 0.0f);

    LongBool finished{false};
    s.cotask.isTaskFinished(finished);
    EXPECT_FALSE(finished);
    s.net().endTask();
    // Ending the network side tells the callback exactly once, and the task counts as finished
    // from then on.
    EXPECT_EQ(s.callback->finished, 1);
    s.cotask.isTaskFinished(finished);
    EXPECT_EQ(finished.value, 0xFFFFFFFFu);
}

TEST(TrackingDataCotaskTest, WarmUpOverwritesARequestedExposureThenARequestIsSentOnce) {
    Started s;
    // Asked for during warm-up, so the 10 set at its end replaces it and this 300 is never sent.
    s.cotask.setExposure(300);
    s.frameStart();  // still warming up
    s.warmUp();
    s.frameStart();
    EXPECT_EQ(s.net().downstream->exposures(), (std::vector<std::uint32_t>{10}));
    // The same value as before goes out this time because warm-up is over. The second frame start
    // below has nothing new to send.
    s.cotask.setExposure(300);
    s.frameStart();
    s.frameStart();
    EXPECT_EQ(s.net().downstream->exposures(), (std::vector<std::uint32_t>{10, 300}));
}

TEST(TrackingDataCotaskTest, TheOpticsToBodyRotationIsTheCalibrationsRotationVector) {
    Started s;
    // Starts away from the identity, so an output that was never written would fail the
    // comparison.
    KestrovanixMath::quaternion<float> rotation{1, 1, 1, 1};
    s.cotask.getOpticsToBodyRotation(rotation);
    EXPECT_EQ(rotation, (KestrovanixMath::quaternion<float>{0, 0, 0, 1}));
}

TEST(TrackingDataCotaskTest, ACallbacksCodeAndMessageComeBackToItsCaller) {
    Started s;
    s.warmUp();
    // Set after warm-up, so the frame is the first thing the callback refuses.
    s.callback->failure = Exception(0x80070005, "no room for frames");
    try {
        s.frameStart();
        ADD_FAILURE() << "the callback's refusal was lost";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 0x80070005u);
        EXPECT_EQ(e.message(), "no room for frames");
    }
    // Cleared before the fixture is torn down, so the end of the task is not refused as well.
    s.callback->failure.reset();
}

TEST(TrackingDataCotaskTest, AFailingEndIsLoggedTheReleaseReturnsAndTheTaskStaysUnfinished) {
    // Declared before the cotask, so it is still recording while the cotask is torn down.
    LogRecorder log;
    Started s;
    s.callback->failure = Exception(0x80004005, "callback gone");
    // A release cannot report a failure to its caller, so the callback's exception must end in the
    // log.
    ASSERT_NO_THROW(s.net().endTask());
    EXPECT_EQ(log.count("Release of reference domain 1: partialDestroy failed: callback gone"), 1u);
    // Starts as true, so the false below has to come from the call.
    LongBool finished{true};
    s.cotask.isTaskFinished(finished);
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest

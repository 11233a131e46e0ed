// The cotask base on its own: view limit, image points, warm-up, frames, leaps, saturation,
// exposure commands and finalisation, through a base that records what it hands on.
#include "CotaskTestObjects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Kestrovanix::CotaskTest {
namespace {

using CotaskPtr = ObjectPtr<CapturingCotask>;

// The default angle of 1.2 rad lies inside the accepted range, so tests that do not care about the
// view limit get a usable one.
CotaskPtr makeCotask(Bytes viewAngle = floatBytes(1.2f)) {
    return CotaskPtr::create(FakeProperties::make(std::move(viewAngle)));
}

// A cotask with its connection and a downstream that records its commands.
struct Wired {
    CotaskPtr cotask = makeCotask();
    Interop::IConnection connection = cotask->getConnection();
    ObjectPtr<RecordingDownstream> downstream = ObjectPtr<RecordingDownstream>::create();
    // The members are initialised in the order they are declared, so the cotask exists before its
    // connection is asked for. Only then can the downstream be attached to receive the exposure
    // commands.
    Wired() { connection.setDataReceiver(downstream.as<Interop::IDataReceiver>()); }
};

// The raw size of 512 is fixed here and comes out as a ray size of 2.0.
ImageProcessing::OpticalPoint pixel(float x, float y) {
    return {512, x, y};
}

// A value of the wrong length, below zero, above the half turn or not a number falls back to 2
// rad. Zero is a valid angle and gives a limit of zero; the last case gives the fallback number
// because it asks for 2 rad itself.
TEST(TrackingCotaskBaseTest, MaximumViewAngleGivesTheSquaredMiddleRadiusOrFallsBackToTwoRadians) {
    const float fallback = 0.97090f;  // 2.0 rad with the calibration's sphere parameter
    struct Case {
        const char* name;
        Bytes bytes;
        float limit;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"3 bytes", {0, 0, 0x80}, fallback},   {"5 bytes", {0, 0, 0x80, 0x3F, 0}, fallback},
        {"-0.1", floatBytes(-0.1f), fallback}, {"3.2", floatBytes(3.2f), fallback},
        {"NaN", floatBytes(nan), fallback},    {"0", floatBytes(0.0f), 0.0f},
        {"1", floatBytes(1.0f), 0.36334f},     {"2", floatBytes(2.0f), fallback},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(makeCotask(c.bytes)->viewLimit(), c.limit, 2e-5f) << c.name;
    }
    // The half turn is accepted: every middle-plane point is within it.
    EXPECT_GT(makeCotask(floatBytes(3.1415927f))->viewLimit(), 1e6f);
}

TEST(TrackingCotaskBaseTest, AMissingPropertyOrAShortRecordFailsConstruction) {
    auto withoutAngle = ObjectPtr<FakeProperties>::create();
    withoutAngle->erase("sys/MaximumViewAngle.b");
    try {
        CotaskPtr::create(withoutAngle.as<CotaskPacketFilters::IPropertyCollection>());
        ADD_FAILURE() << "built without a view angle";
    } catch (const InterfaceContract::Exception& e) {
        // The message is the one from the property lookup, passed through the constructor
        // unchanged.
        EXPECT_EQ(e.message(), "key: no such property");
    }
    Bytes truncated = Sim::makeZeroDistortionCalibrationRecord();
    // One byte less than a whole record is enough to make construction fail.
    truncated.pop_back();
    EXPECT_THROW(CotaskPtr::create(FakeProperties::make(floatBytes(1.0f), truncated)), std::exception);
}

// The rays of one frame of the given points.
std::vector<OpticRay> raysOf(float viewAngle, std::initializer_list<ImageProcessing::OpticalPoint> points) {
    // Points belong to the frame that is open when they arrive. The first frame start after
    // warm-up hands on the frame begun at construction, the points fill the next one, and the
    // second frame start hands that on as index 1.
    auto cotask = makeCotask(floatBytes(viewAngle));
    warmUp(*cotask);
    cotask->frameStart(0);
    for (const auto& p : points) cotask->opticalPoint(p);
    cotask->frameStart(1);
    return cotask->frames.at(1).rays;
}

TEST(TrackingCotaskBaseTest, ImagePointsOutsideTheRowsOrTheViewLimitAreDropped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A view angle of a half turn lets every radius through, so only the other tests can drop
    // points. Of the four, row 5, the NaN row and the point at radius 1 go; row 475 stays, with
    // (475 - 240) / 277 as its second coordinate.
    const auto rows = raysOf(3.1415927f, {pixel(320.0f, 5.0f), pixel(320.0f, 475.0f), pixel(320.0f, nan),
                                          pixel(320.0f + 277.0f, 240.0f)});  // middle1 radius 1
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0].middle[1], 235.0f / 277.0f, 1e-6f);

    // Middle-plane radius 0.5 (0.25 squared) inside the 0.363 limit of 1 rad; 0.7 (0.49) outside.
    const auto limited = raysOf(1.0f, {pixel(320.0f + 277.0f * 0.5f, 240.0f), pixel(320.0f + 277.0f * 0.7f, 240.0f)});
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_NEAR(limited[0].middle[0], 0.5f, 1e-6f);
    EXPECT_NEAR(limited[0].middle[1], 0.0f, 1e-6f);
    // The raw size 512 divided by 256.
    EXPECT_FLOAT_EQ(limited[0].size, 2.0f);
    EXPECT_NEAR(KestrovanixMath::norm(limited[0].ray), 1.0f, 1e-6f);
}

TEST(TrackingCotaskBaseTest, WarmUpHandsNothingOnThenTheFirstFrameHasTimeZeroAndOneExposureOfTen) {
    Wired w;
    // This request comes too early: the end of warm-up replaces it with 10, so 55 must not show up
    // among the commands.
    w.cotask->setRequestedExposure(55);
    // One sample short of the full warm-up, with frame starts mixed in to show that they hand on
    // no frame and send no command meanwhile.
    for (int i = 0; i < warmUpSamples - 1; ++i) {
        w.cotask->accelerometer16(oneG(1));
        if (i % 40 == 0) w.cotask->frameStart(0);
    }
    EXPECT_TRUE(w.cotask->frames.empty());
    EXPECT_TRUE(w.downstream->sent().empty());

    w.cotask->accelerometer16(oneG(1));
    // These eight samples fall into the frame that began at time zero. They do not move that
    // frame's own time; they set the start of the next one, 8 * 5000 = 40,000 ticks, since each
    // gyroscope sample stands for 0.5 ms.
    for (int i = 0; i < 8; ++i) w.cotask->gyroscope({});
    w.cotask->frameStart(0);
    ASSERT_EQ(w.cotask->frames.size(), 1u);
    EXPECT_EQ(w.cotask->frames[0].time, 0);
    EXPECT_EQ(w.downstream->exposures(), (std::vector<std::uint32_t>{10}));

    w.cotask->frameStart(0);
    ASSERT_EQ(w.cotask->frames.size(), 2u);
    EXPECT_EQ(w.cotask->frames[1].time, 8 * 5000);
    EXPECT_EQ(w.downstream->exposures().size(), 1u);  // nothing new to send
    w.cotask->setRequestedExposure(77);
    w.cotask->frameStart(0);
    // A request made after warm-up goes out with the next frame start.
    EXPECT_EQ(w.downstream->exposures(), (std::vector<std::uint32_t>{10, 77}));
}

TEST(TrackingCotaskBaseTest, UpStartsVerticalAndAFrameCarriesTheUpOfItsOwnStart) {
    auto cotask = makeCotask();
    warmUp(*cotask, 0);  // gravity along the tracker's x axis
    cotask->frameStart(0);
    cotask->frameStart(1);
    ASSERT_EQ(cotask->frames.size(), 2u);
    // This frame began before the warm-up samples came in, so it still carries the initial
    // vertical. The next one began after them and carries the measured direction.
    EXPECT_EQ(cotask->frames[0].up, (vec3f{0.0f, 1.0f, 0.0f}));
    EXPECT_NEAR(cotask->frames[1].up[0], 1.0f, 1e-6f);
    EXPECT_NEAR(cotask->frames[1].up[1], 0.0f, 1e-6f);
}

TEST(TrackingCotaskBaseTest, IncompleteLeapsAreReportedEveryFourthGyroscopeSampleOfAFrame) {
    auto cotask = makeCotask();
    for (int i = 0; i < 13; ++i) cotask->gyroscope({});
    // Thirteen samples give reports at the fourth, eighth and twelfth, even during warm-up, when
    // no frame is handed on.
    ASSERT_EQ(cotask->progress.size(), 3u);
    EXPECT_EQ(cotask->progress[0].time, 0);

    warmUp(*cotask);
    cotask->frameStart(0);
    for (int i = 0; i < 4; ++i) cotask->gyroscope(RawSample{0, 0, 3277});
    ASSERT_EQ(cotask->progress.size(), 4u);
    // Each report carries the time at which its frame began, not the time of the sample that
    // caused it. Thirteen earlier samples put that start at 65,000 ticks.
    EXPECT_EQ(cotask->progress[3].time, 13 * 5000);  // the leap's start
    EXPECT_GT(cotask->progress[3].leap.dq.z, 0.0f);
    // The leap's dt counts accelerometer steps, and none has arrived in this frame; the gyroscope
    // samples alone turn dq.
    EXPECT_FLOAT_EQ(cotask->progress[3].leap.dt, 0.0f);
}

TEST(TrackingCotaskBaseTest, SaturationFlagsComeFromTheGyroscopeAndTheSixteenGRangeOnly) {
    auto cotask = makeCotask();
    warmUp(*cotask);
    cotask->frameStart(0);
    // Full-scale readings in the 8 g and 2 g ranges set no flag, so the frame handed on by the
    // next frame start stays clear.
    cotask->accelerometer8(RawSample{32767, 0, 0});
    cotask->accelerometer2(RawSample{0, -32768, 0});
    cotask->frameStart(1);
    cotask->accelerometer16(RawSample{0, 0, 32767});
    cotask->frameStart(2);
    cotask->gyroscope(RawSample{-32768, 0, 0});
    cotask->frameStart(3);
    cotask->frameStart(4);
    ASSERT_EQ(cotask->frames.size(), 5u);
    // The pairs are accelerometer flag, then gyroscope flag. Each flag appears in the one frame
    // that held the extreme sample and is clear again in the next, which is why a last frame
    // without samples follows.
    const std::pair<bool, bool> expected[] = {
        {false, false}, {false, false}, {true, false}, {false, true}, {false, false}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(cotask->frames[i].accelerometerSaturated, expected[i].first) << i;
        EXPECT_EQ(cotask->frames[i].gyroscopeSaturated, expected[i].second) << i;
    }
}

TEST(TrackingCotaskBaseTest, AFrameTheDerivedCotaskRefusesIsHandedOnAgainExtended) {
    auto cotask = makeCotask();
    warmUp(*cotask);
    cotask->frameStart(0);
    cotask->opticalPoint(pixel(330.0f, 240.0f));
    cotask->accelerometer16(oneG(1));
    // Makes the derived cotask throw when the next frame is handed to it.
    cotask->failNextFrame = true;
    // Calling through the packet interface of reference domain 1 checks that the exception reaches
    // a caller across the interface with its code and message.
    auto face = static_cast<InterfaceContract::LifeTimeController<1>*>(cotask.get())
                    ->queryInterface<Tasks::Zyl::Tracking::IDeviceToHost>();
    try {
        face.frameStart(1);
        ADD_FAILURE() << "the refusal did not reach the caller";
    } catch (const InterfaceContract::Exception& e) {
        EXPECT_EQ(e.code(), InterfaceContract::Codes::Fail);
        EXPECT_EQ(e.message(), "frame refused");
    }
    cotask->opticalPoint(pixel(340.0f, 240.0f));
    cotask->accelerometer16(oneG(1));
    face.frameStart(2);
    // The refused frame was not recorded, so the second entry is the one handed on after the
    // refusal. It holds both points and both accelerometer samples, 2 * 0.5 ms = 0.001 s, so the
    // refusal lost no data.
    ASSERT_EQ(cotask->frames.size(), 2u);
    EXPECT_EQ(cotask->frames[1].time, cotask->frames[0].time);
    EXPECT_EQ(cotask->frames[1].rays.size(), 2u);
    EXPECT_NEAR(cotask->frames[1].leap.dt, 0.001f, 1e-7f);
}

// Side 0 releases the user's references and side 1 the network's. Each branch keeps a reference of
// the opposite domain so that the object survives its finaliser and can still be given a frame.
TEST(TrackingCotaskBaseTest, NoExposureIsSentAfterEitherFinaliser) {
    for (const int side : {0, 1}) {
        Wired w;
        auto cotask = w.cotask.get();
        auto networkSide = ObjectPtr<CapturingCotask, 1>::share(cotask);
        warmUp(*cotask);
        if (side == 0) {
            auto keep = ObjectPtr<CapturingCotask, 1>::share(cotask);
            w.cotask.reset();
            cotask->frameStart(0);
            // In a live cotask this first frame after warm-up would also send the exposure of 10.
            EXPECT_EQ(cotask->frames.size(), 1u);  // still processed
        } else {
            auto keep = CotaskPtr(w.cotask);
            // Both network-side references have to go, the connection and the explicit one, before
            // that side's finaliser runs.
            w.connection.reset();  // the connection chain lets go of the network side
            networkSide.reset();
            EXPECT_TRUE(cotask->isTaskFinished());
            cotask->frameStart(0);
            EXPECT_EQ(cotask->frames.size(), 1u);
        }
        EXPECT_TRUE(w.downstream->sent().empty()) << side;
    }
}

TEST(TrackingCotaskBaseTest, RawAccelerometerSamplesScaleByTheirRange) {
    const RawSample extremes{-32768, 0, 32767};
    // The divisor is 32768, so the negative extreme reaches the full -16 g, while 32767 gives 16 *
    // 32767 / 32768 = 15.99951171875 g. In the 2 g range one count is 2 / 32768 = 1 / 16384 g.
    const auto g16 = TrackingCotaskBase::scaleRawSample<16>(extremes);
    EXPECT_EQ(g16, (vec3f{-16.0f, 0.0f, 15.99951171875f}));
    EXPECT_EQ(TrackingCotaskBase::scaleRawSample<2>(RawSample{1, 0, 0})[0], 1.0f / 16384.0f);
}

TEST(TrackingCotaskBaseTest, ANonFiniteTemperatureIsIgnored) {
    auto cotask = makeCotask();
    cotask->temperature(std::numeric_limits<float>::quiet_NaN());
    warmUp(*cotask);
    cotask->frameStart(0);
    cotask->accelerometer16(oneG(1));
    cotask->frameStart(1);
    ASSERT_EQ(cotask->frames.size(), 2u);
    // A NaN temperature that reached the correction of the samples would show here as a velocity
    // change that is not finite.
    EXPECT_TRUE(std::isfinite(cotask->frames[1].leap.dv[1]));
    // One sample of 1 g over one step of 0.5 ms.
    EXPECT_NEAR(cotask->frames[1].leap.dv[1], 9.81f * 0.0005f, 1e-7f);
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest

// The legacy cotask base through a subclass that records its hooks: the node's calibration and
// view angle, image points to middle-plane points, inertial samples to calibrated vectors, and
// the host stream that the finalisers drop.
#include "legacy/Cotask.h"

#include "cotasks/MaximumViewAngle.h"

#include "CotaskFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace LegacyCotaskTest;
using Kestrovanix::Zyl::Tracking::viewLimitOf;
using Kestrovanix::Zyl::Tracking::Legacy::Cotask;
using RawSample = Cotask::RawSample;

// Records what the cotask base passes to its hooks, so a test can feed raw input through the
// public calls and read the results straight after, on the same thread. The vectors are appended
// to and never cleared here; a test that feeds several inputs to one cotask clears them itself.
class HookCapture : public Cotask {
public:
    HookCapture(const INetwork& network, NodeHandle n) : Cotask(network, n) {}
    using Cotask::sendExposure;

    std::vector<vec3> accelerations;
    std::vector<vec3> rotations;
    // Counted apart from rotations, because a sample at the end of the range reaches both hooks.
    int overflows = 0;
    std::vector<std::uint64_t> frameStarts;
    std::vector<std::pair<vec2, std::uint32_t>> points;

protected:
    void handleAccelerometer(const vec3& a) override { accelerations.push_back(a); }
    void handleGyroscope(const vec3& w) override { rotations.push_back(w); }
    void handleGyroscopeOverflow() override { ++overflows; }
    void handleFrameStart(const std::uint64_t& time) override { frameStarts.push_back(time); }
    void handleMidSpacePoint(const vec2& m, std::uint32_t size) override { points.emplace_back(m, size); }
};

// The constructor reads the calibration and the view angle from the node, so a test has to set the
// network's properties before calling this. A constructor failure comes out of here as an
// exception.
ObjectPtr<HookCapture> cotaskOn(const ObjectPtr<FakeNetwork>& network) {
    return ObjectPtr<HookCapture>::create(network.as<INetwork>(), node);
}

Kestrovanix::ImageProcessing::OpticalPoint pointAt(float x, float y, std::uint32_t size = 512) {
    return {size, x, y};
}

// The code and message that the contract's adapter would return for the exception in flight.
std::pair<std::uint32_t, std::string> failureOf(auto&& call) {
    // The remap works on the exception in flight, so it has to run inside the handler, and the
    // message is read directly after it. A call that doesn't throw gives code 0 and an empty
    // message, which fails the comparison with an expected error.
    try {
        call();
    } catch (...) {
        const std::uint32_t code = Kestrovanix::InterfaceContract::handleRemapException<HookCapture>(nullptr);
        return {code, Kestrovanix::InterfaceContract::LifetimeControllerBase::getExceptionContext()};
    }
    return {0, {}};
}

TEST(LegacyCotaskViewAngle, MalformedOrMissingGivesTwoThirdsOfPi) {
    // 2.0943952 is two thirds of pi. The limit is compared after conversion by viewLimitOf, not as
    // an angle.
    const float fallback = viewLimitOf(2.0943952f, sphereD);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Accepted are exactly four bytes holding a number from 0 to pi. The 8 zero bytes matter:
    // reading just the first four would give angle 0 and limit 0 instead of the fallback. 3.2 lies
    // just above pi, and NaN must not slip through the range check.
    const struct {
        const char* name;
        std::optional<Bytes> bytes;
        float limit;
    } cases[] = {
        {"missing", std::nullopt, fallback},
        {"8 bytes", Bytes(8, 0), fallback},
        {"3 bytes", Bytes(3, 0), fallback},
        {"negative", bytesOf(-0.1f), fallback},
        {"3.2", bytesOf(3.2f), fallback},
        {"NaN", bytesOf(nan), fallback},
        {"pi", bytesOf(3.1415927f), viewLimitOf(3.1415927f, sphereD)},
        {"1 rad", bytesOf(1.0f), 0.36334f},
        {"0", bytesOf(0.0f), 0.0f},
    };
    for (const auto& c : cases) {
        auto network = networkWith(recordOf(plainCalibration()));
        // Without this entry the fake network throws Fail for the key. The cotask must absorb that
        // for the view angle, though it lets the same failure through for the calibration.
        if (c.bytes) network->properties["sys/MaximumViewAngle.b"] = *c.bytes;
        EXPECT_NEAR(cotaskOn(network)->viewLimit(), c.limit, 1e-5f) << c.name;
    }
    // Not the 2.0 rad of the current cotasks; pi itself is a real limit.
    EXPECT_NE(fallback, viewLimitOf(2.0f, sphereD));
    // Were these two equal, the pi case in the table couldn't tell an accepted pi from a rejected
    // one.
    EXPECT_NE(viewLimitOf(3.1415927f, sphereD), fallback);
    EXPECT_NEAR(viewLimitOf(2.0f, 0.5735764f), 0.97090f, 1e-5f);
}

TEST(LegacyCotaskCalibration, IsReadFromTheNodeAndAnEmptyRecordIsRefused) {
    ZylGeometrySettingsValues<double> values = plainCalibration();
    // Differs from the 320 of the plain calibration, so the value checked below can only come from
    // the node's record.
    values.opticalCorrectionFunction.sensorToMiddle.principalPointX = 300.0;
    const auto cotask = cotaskOn(networkWith(recordOf(values)));
    EXPECT_TRUE(cotask->geometryApplied());
    EXPECT_EQ(cotask->optics().values().principalPointX, 300.0f);
    EXPECT_EQ(cotask->temperatureValue(), 35.0f);
    // Empty bytes leave the model as it is.
    cotask->handleGeometrySettings({});
    EXPECT_EQ(cotask->optics().values().principalPointX, 300.0f);

    // The same empty bytes that a living cotask ignores stop the construction, since there is no
    // earlier calibration to fall back on.
    EXPECT_EQ(failureOf([] { cotaskOn(networkWith({})); }),
              std::make_pair(Codes::InvalidArgument, std::string("sys/GeometrySettings.b: empty calibration record")));
    auto withoutCalibration = ObjectPtr<FakeNetwork>::create();
    EXPECT_EQ(failureOf([&] { cotaskOn(withoutCalibration); }),
              std::make_pair(Codes::Fail, std::string("Property sys/GeometrySettings.b doesn't exist")));
    // A record that is present but can't be read also counts as an invalid argument; only the code
    // is compared, not the wording.
    EXPECT_EQ(failureOf([] { cotaskOn(networkWith(Bytes{2, 0, 0})); }).first, Codes::InvalidArgument);
}

TEST(LegacyCotaskPoints, RowsOutsideTheImageAreDropped) {
    const auto cotask = cotaskOn(networkWith(recordOf(plainCalibration())));
    // The kept rows run from 5 inclusive to 475 exclusive. Row 4.9 lies (240 - 4.9) / 277 = 0.849
    // from the centre, well inside the unit circle, so it is the row check that drops it.
    const std::pair<float, bool> rows[] = {{4.9f, false}, {5.0f, true}, {474.9f, true}, {475.0f, false}};
    for (const auto& [row, kept] : rows) {
        cotask->points.clear();
        cotask->opticalPoint(pointAt(320.0f, row));
        EXPECT_EQ(cotask->points.size(), kept ? 1u : 0u) << row;
    }
    cotask->points.clear();
    // With scale 277, 27.7 columns to the right give x = 0.1, and 55.4 rows up give y = +0.2: rows
    // grow downwards while middle-plane y grows upwards. The size passes through unchanged.
    cotask->opticalPoint(pointAt(320.0f + 27.7f, 240.0f - 55.4f, 777));
    ASSERT_EQ(cotask->points.size(), 1u);
    EXPECT_NEAR(cotask->points[0].first.x(), 0.1f, 1e-6f);
    EXPECT_NEAR(cotask->points[0].first.y(), 0.2f, 1e-6f);
    EXPECT_EQ(cotask->points[0].second, 777u);
    // Sensor points at or past the unit circle of middle1.
    cotask->points.clear();
    // 277 / 277 = 1 lies exactly on the circle and is already out. The NaN point must be dropped
    // too, though it compares false with every bound.
    cotask->opticalPoint(pointAt(320.0f + 277.0f, 240.0f));
    cotask->opticalPoint(pointAt(std::numeric_limits<float>::quiet_NaN(), 240.0f));
    EXPECT_TRUE(cotask->points.empty());
}

// A mesh that moves every point by shift along x: the centre's ray then lies at a chosen angle
// from the axis, beyond the view limit or not.
TEST(LegacyCotaskPoints, RaysBeyondTwoRadiansAreDroppedWhateverTheViewAngle) {
    const std::pair<double, bool> shifts[] = {{0.9, true}, {1.0, false}, {1.5, false}};
    for (const auto& [shift, kept] : shifts) {
        ZylGeometrySettingsValues<double> values = plainCalibration();
        // Writes the first of each three values in the first half of the array, which is the x
        // shift, and leaves the second half alone.
        for (std::size_t v = 0; v < values.opticalCorrectionMesh.a.size() / 6; ++v)
            values.opticalCorrectionMesh.a[3 * v] = shift;
        auto network = networkWith(recordOf(values));
        // With pi allowed by the node, the view angle setting is not what drops the ray.
        network->properties["sys/MaximumViewAngle.b"] = bytesOf(3.1415927f);
        const auto cotask = cotaskOn(network);
        // The principal point maps to 0, so the resulting x is the mesh's shift alone.
        cotask->opticalPoint(pointAt(320.0f, 240.0f));
        // Has to stop the test on a mismatch, since points[0] is read next.
        ASSERT_EQ(cotask->points.size(), kept ? 1u : 0u) << shift;
        if (kept) {
            EXPECT_NEAR(cotask->points[0].first.x(), shift, 1e-5) << shift;
        }
    }
}

TEST(LegacyCotaskInertial, SamplesAreCorrectedAtTheLastTemperature) {
    ZylGeometrySettingsValues<double> values = plainCalibration();
    // Offset and slope per degree: 0 + 0.01 * 20 = 0.2, which is subtracted from x.
    values.accelerometer.x.offset = {0.0, 0.01};  // 0.2 g at 20 degrees
    const auto cotask = cotaskOn(networkWith(recordOf(values)));

    // Zero corrections until the first temperature.
    cotask->accelerometer8(RawSample(4096, 0, 0));
    // A half-range sample still comes out as zero here; after the first temperature the same
    // sample gives 16384 / 32768 = 0.5.
    cotask->gyroscope(RawSample(16384, 0, 0));
    cotask->temperature(20.0f);
    cotask->accelerometer8(RawSample(4096, 0, 0));
    cotask->accelerometer2(RawSample(0, -16384, 8192));
    // Neither value may replace the 20 degrees; the next sample still loses 0.2 g.
    cotask->temperature(std::numeric_limits<float>::quiet_NaN());
    cotask->temperature(std::numeric_limits<float>::infinity());
    // One g is 4096 counts in the 8 g range, 16384 in the 2 g range and 2048 here, so 1 - 0.2 =
    // 0.8 as before.
    cotask->accelerometer16(RawSample(2048, 0, 0));
    cotask->gyroscope(RawSample(16384, 0, 0));
    EXPECT_EQ(cotask->temperatureValue(), 20.0f);

    const std::vector<vec3> accelerations = {vec3(0, 0, 0), vec3(0.8f, 0, 0), vec3(-0.2f, -1.0f, 0.5f),
                                             vec3(0.8f, 0, 0)};
    ASSERT_EQ(cotask->accelerations.size(), accelerations.size());
    for (std::size_t k = 0; k < accelerations.size(); ++k) {
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(cotask->accelerations[k][i], accelerations[k][i], 1e-6f) << k;
    }
    ASSERT_EQ(cotask->rotations.size(), 2u);
    EXPECT_EQ(cotask->rotations[0], vec3(0, 0, 0));
    EXPECT_EQ(cotask->rotations[1], vec3(0.5f, 0, 0));
    EXPECT_EQ(cotask->overflows, 0);
}

TEST(LegacyCotaskInertial, AGyroscopeSampleAtTheEndOfItsRangeIsReportedAndStillHandled) {
    const auto cotask = cotaskOn(networkWith(recordOf(plainCalibration())));
    // Needed although temperatureValue already reads 35 on a new cotask: until a temperature
    // arrives the corrections are zero and every rotation would be zero.
    cotask->temperature(35.0f);
    // Both ends of the 16-bit range count as overflow, 32766 does not: two overflows, three
    // rotations.
    const RawSample samples[] = {{32767, 0, 0}, {0, -32768, 0}, {0, 0, 32766}};
    for (const RawSample& s : samples) cotask->gyroscope(s);
    EXPECT_EQ(cotask->overflows, 2);
    ASSERT_EQ(cotask->rotations.size(), 3u);
    EXPECT_EQ(cotask->rotations[0], vec3(32767.0f / 32768.0f, 0, 0));
    EXPECT_EQ(cotask->rotations[1], vec3(0, -1.0f, 0));
}

TEST(LegacyCotaskInertial, ATrackerMessageReachesTheHooksThroughTheTaskConnection) {
    const auto cotask = cotaskOn(networkWith(recordOf(plainCalibration())));
    Interop::IConnection connection = cotask->getConnection();
    const TaskProtocol::Tracking2::RawSample raw(0, 16384, 0);
    // The packet borrows the bytes of raw, so raw has to outlive the call. No temperature has
    // come, so only the number of accelerations is checked.
    connection.packet(packetOf(TaskProtocol::Tracking2::MessageId::Accelerometer2, raw));
    const std::uint64_t time = 42;
    connection.packet(packetOf(TaskProtocol::Tracking2::MessageId::FrameStart, time));
    ASSERT_EQ(cotask->accelerations.size(), 1u);
    EXPECT_EQ(cotask->frameStarts, std::vector<std::uint64_t>{42});
}

class LegacyCotaskFinalisers : public testing::TestWithParam<bool> {};

// After either finaliser no exposure reaches the tracker; the hooks still run.
TEST_P(LegacyCotaskFinalisers, DropTheHostStream) {
    const bool userSide = GetParam();
    auto network = networkWith(recordOf(plainCalibration()));
    auto cotask = cotaskOn(network);
    // A plain pointer, because one of the two owners is released below; it stays valid as long as
    // the cotask reference or the connection remains.
    HookCapture* object = cotask.get();
    Interop::IConnection connection = cotask->getConnection();
    const auto downstream = ObjectPtr<RecordingDownstream>::create();
    connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());

    // Shows that the stream works before a side lets go; otherwise the unchanged list below would
    // prove nothing.
    object->sendExposure(7);
    EXPECT_EQ(downstream->exposures(), std::vector<std::uint32_t>{7});

    // One side lets go while the other keeps the object alive: the user's reference, or the
    // task's chain behind the connection.
    if (userSide) {
        cotask.reset();
    } else {
        connection = {};
        EXPECT_TRUE(object->isTaskFinished());
    }
    // The call must throw, not quietly send nothing.
    EXPECT_EQ(failureOf([&] { object->sendExposure(9); }),
              std::make_pair(Codes::Fail, std::string("Task is finished")));
    EXPECT_EQ(downstream->exposures(), std::vector<std::uint32_t>{7});
    object->frameStart(1);
    EXPECT_EQ(object->frameStarts.size(), 1u);
}

// The parameter is true when the user's reference goes first, false when the connection does.
INSTANTIATE_TEST_SUITE_P(Sides, LegacyCotaskFinalisers, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "User" : "Network"; });

}  // namespace

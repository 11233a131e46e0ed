/*
 * Runs the single-precision optics model through its life: default values, loading from a
 * serialized record or a value struct, and then the chain from sensor pixel to first middle point,
 * corrected middle point and ray. The double-precision OpticsModel, built from the same
 * calibration, serves as the reference for that chain. A load that throws must leave the earlier
 * values in place. Inertial correction is a separate step: loading stores the coefficients, and
 * the matrices and offsets follow once a temperature is given.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "OpticsFixture.h"
#include "kestrovanix/calibration/ZylGeometrySettingsSerialization.h"
#include "kestrovanix/optics/CotaskOpticsModel.h"
#include "kestrovanix/optics/OpticsModel.h"

namespace Kestrovanix::Zyl::Tracking {
namespace {

using GeometrySettings::OpticsModel;
using GeometrySettings::ZylGeometrySettingsValues;
using Point = KestrovanixMath::vector<float, 2>;

TEST(CotaskOpticsModel, DefaultIsCentredProjection) {
    const CotaskOpticsModel model;
    EXPECT_EQ(model.values().sphereD, 0.5735764503479004f);
    for (const Point& m : {Point{0.0f, 0.0f}, Point{0.25f, -0.5f}, Point{-0.7f, 0.6f}, Point{1.1f, 0.3f}}) {
        // Inverts the default projection by hand, with centre (320, 240) and scale 277. The y axis
        // flips because sensor rows grow downwards: m = (0.25, -0.5) becomes pixel (389.25,
        // 378.5).
        const Point sensor{320.0f + 277.0f * m[0], 240.0f - 277.0f * m[1]};
        const Point middle1 = model.sensorToMiddle1(sensor, 35.0f);
        EXPECT_NEAR(middle1[0], m[0], 1e-6f);
        EXPECT_NEAR(middle1[1], m[1], 1e-6f);
        // Exact equality is possible because the default mesh adds nothing, so the point is merely
        // widened from float to double.
        EXPECT_EQ(model.middle1ToMiddle(m), KestrovanixMath::vectorCast<double>(m));
    }
    const auto ray = model.middleToRay({0.0, 0.0});
    EXPECT_EQ(ray, (KestrovanixMath::vector<double, 3>{0.0, 0.0, 1.0}));
}

TEST(CotaskOpticsModel, CopiesEveryValueRoundedToFloat) {
    ZylGeometrySettingsValues<double> v = GeometrySettings::distortedCalibration(7);
    // Neither 0.1 nor 1/3 is exact in binary, so comparing with the float literals below proves
    // that each double was rounded to the nearest float.
    v.gyroscope.z.offset.k = 0.1;
    v.accelerometer.x.x.b = 1.0 / 3.0;
    CotaskOpticsModel model;
    model.applyGeometrySettings(GeometrySettings::serializeGeometrySettings(v));
    const auto& f = model.values();
    EXPECT_EQ(f.principalPointX, 318.5f);
    EXPECT_EQ(f.scale, 281.0f);
    EXPECT_EQ(f.sphereD, static_cast<float>(v.opticalCorrectionFunction.middleToRay.sphereD));
    // High indices are checked here and for the mesh, so that a copy loop that stops early is
    // noticed.
    EXPECT_EQ(f.spline.c[11], static_cast<float>(v.opticalCorrectionFunction.sensorToMiddle.activeControlPoints[11]));
    EXPECT_EQ(f.mesh.a[365], static_cast<float>(v.opticalCorrectionMesh.a[365]));
    EXPECT_EQ(f.opticsToBodyRotation[2], 0.5f);
    EXPECT_EQ(f.gyroscope.z.offset.k, 0.1f);
    EXPECT_EQ(f.accelerometer.x.x.b, 1.0f / 3.0f);
}

TEST(CotaskOpticsModel, UnreadableRecordLeavesModelUnchanged) {
    CotaskOpticsModel model;
    const auto record = GeometrySettings::serializeGeometrySettings(GeometrySettings::distortedCalibration(8));
    std::vector<std::uint8_t> wrongVersion = record;
    // Changes the leading byte while keeping the length, so this record is refused with
    // runtime_error. The one cut to 3000 bytes fails earlier, as invalid_argument.
    wrongVersion[0] = 3;
    EXPECT_THROW(model.applyGeometrySettings(std::span(record).first(3000)), std::invalid_argument);
    EXPECT_THROW(model.applyGeometrySettings(wrongVersion), std::runtime_error);
    // The refused record carries 318.5 here, so 320 shows that nothing was written before the
    // exception.
    EXPECT_EQ(model.values().principalPointX, 320.0f);
    EXPECT_EQ(model.values().sphereD, 0.5735764503479004f);
}

TEST(CotaskOpticsModel, SinglePrecisionChainFollowsDoubleChain) {
    const ZylGeometrySettingsValues<double> v = GeometrySettings::distortedCalibration(9);
    const OpticsModel reference(v);
    CotaskOpticsModel model;
    model.applyValues(v);
    // The steps give 15 columns from 5 to 635 and 12 rows from 5 to 456, which is 180 pixels
    // reaching from the centre into the corners.
    for (float x = 5.0f; x < 640.0f; x += 45.0f) {
        for (float y = 5.0f; y < 480.0f; y += 41.0f) {
            const Point sensor{x, y};
            const Point middle1 = model.sensorToMiddle1(sensor, 30.0f);
            const Point expected1 = reference.sensorToMiddle1(sensor, 30.0f);
            EXPECT_NEAR(middle1[0], expected1[0], 2e-6f);
            EXPECT_NEAR(middle1[1], expected1[1], 2e-6f);
            const auto middle = model.middle1ToMiddle(middle1);
            // The reference gets the single-precision middle1, not its own expected1, so the error
            // of the first stage does not count against the second. The ray stage below does carry
            // the second stage's error along, hence its wider tolerance of 2e-6.
            const Point expected = reference.middle1ToMiddle(middle1);
            EXPECT_NEAR(middle[0], expected[0], 1e-6);
            EXPECT_NEAR(middle[1], expected[1], 1e-6);
            const auto ray = model.middleToRay(middle);
            const auto expectedRay = reference.middleToRay(expected);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(ray[i], expectedRay[i], 2e-6);
        }
    }
}

TEST(CotaskOpticsModel, NanPointIsNotCorrected) {
    CotaskOpticsModel model;
    model.applyValues(GeometrySettings::distortedCalibration(10));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Point middle1 = model.sensorToMiddle1({nan, 100.0f}, 30.0f);
    EXPECT_TRUE(std::isnan(middle1[0]));
    const auto middle = model.middle1ToMiddle({nan, 0.5f});
    EXPECT_TRUE(std::isnan(middle[0]));
    // The valid coordinate comes back exactly as given: with a NaN partner the mesh correction is
    // left out for both coordinates.
    EXPECT_EQ(middle[1], 0.5);
}

TEST(CotaskOpticsModel, EvaluatesInertialCorrectionAtTemperature) {
    ZylGeometrySettingsValues<double> v = GeometrySettings::plainCalibration();
    v.gyroscope.y.z = {0.5, 0.25};
    v.gyroscope.z.offset = {-1.0, 0.125};
    v.accelerometer.x.x = {1.0, -0.01};
    v.accelerometer.y.offset = {0.2, 0.0};
    CotaskOpticsModel model;
    model.applyValues(v);
    // Loading alone does not fill the matrix. It stays zero until evaluateInertialCorrection is
    // called, so callers need that call before they read the correction.
    EXPECT_EQ(model.gyroscope().matrix, (KestrovanixMath::matrix<float, 3, 3>{}));
    model.evaluateInertialCorrection(4.0f);
    // Each pair is a constant followed by a slope per degree: 0.5 + 0.25 * 4 = 1.5. The other
    // expectations work the same way, such as -1 + 0.125 * 4 = -0.5 and 1 - 0.01 * 4 = 0.96.
    EXPECT_EQ(model.gyroscope().matrix(1, 2), 1.5f);
    EXPECT_EQ(model.gyroscope().offset[2], -0.5f);
    EXPECT_EQ(model.accelerometer().matrix(0, 0), 0.96f);
    EXPECT_EQ(model.accelerometer().offset[1], 0.2f);
    EXPECT_EQ(model.accelerometer().matrix(2, 2), 0.0f);
}

}  // namespace
}  // namespace Kestrovanix::Zyl::Tracking

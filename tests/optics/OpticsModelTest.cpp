/*
 * Checks the double-precision calibration model stage by stage, from sensor pixel to middle plane,
 * through the sphere projection to a unit ray, and on to the body frame. Calibrations with most
 * terms at zero isolate one effect at a time, so the expected values can be worked out by hand.
 * The later tests turn on the remaining terms and compare paths that must agree, such as ray and
 * inverse, or one pass and two stages.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "OpticsFixture.h"
#include "kestrovanix/optics/OpticsModel.h"

namespace Kestrovanix::Zyl::GeometrySettings {
namespace {

using Point = OpticsModel::Point;
using Ray = OpticsModel::Ray;

// Absolute tolerance for each coordinate. Points far from the centre need a larger one, which the
// caller has to supply.
void expectNear(const Point& a, const Point& b, float tolerance) {
    EXPECT_NEAR(a[0], b[0], tolerance);
    EXPECT_NEAR(a[1], b[1], tolerance);
}

void expectNear(const Ray& a, const Ray& b, float tolerance) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

// Middle-plane points inside, on and outside the unit circle.
const Point middlePoints[] = {{0.0f, 0.0f}, {0.3f, -0.4f}, {0.6f, 0.8f}, {-0.05f, 0.99f}, {1.5f, 0.2f}, {-3.0f, -4.0f}};

TEST(OpticsModel, PlainCalibrationMapsPixelsOntoTheMiddlePlane) {
    const OpticsModel model(plainCalibration());
    // Binding a reference to a member of the returned temporary extends the life of the whole
    // temporary to the end of the test, so s stays valid in the loop.
    const auto& s = plainCalibration().opticalCorrectionFunction.sensorToMiddle;
    for (const Point& m : middlePoints) {
        // Runs the projection backwards with y pointing up: m = (0.6, 0.8) gives pixel (318.5 +
        // 168.6, 243.25 - 224.8) = (487.1, 18.45).
        const Point sensor{static_cast<float>(s.principalPointX + s.scale * m[0]),
                           static_cast<float>(s.principalPointY - s.scale * m[1])};
        expectNear(model.sensorToMiddle1(sensor, 0.0f), m, 2e-6f);
        expectNear(model.sensorToMiddle(sensor, 0.0f), m, 2e-6f);
        // With all mesh coefficients zero the second stage must return its input bit for bit.
        EXPECT_EQ(model.middle1ToMiddle(m), m);
    }
}

TEST(OpticsModel, TemperatureScalesTheRadius) {
    ZylGeometrySettingsValues<double> v = plainCalibration();
    v.opticalCorrectionFunction.sensorToMiddle.termoScaleR2 = 0.01;
    // Outside the spline's range (o^3 >= 1) only the temperature term acts.
    const OpticsModel model(v);
    const auto& s = v.opticalCorrectionFunction.sensorToMiddle;
    const Point m{1.2f, 0.0f};
    const Point sensor{static_cast<float>(s.principalPointX + s.scale * m[0]), static_cast<float>(s.principalPointY)};
    // The radius grows by 1 + r² * temperature * coefficient. Here r² = 1.44, so the factor is 1 +
    // 1.44 * 35 * 0.01 = 1.504 and x becomes about 1.805.
    expectNear(model.sensorToMiddle1(sensor, 35.0f), Point{1.2f * (1.0f + 1.44f * 35.0f * 0.01f), 0.0f}, 1e-5f);
}

TEST(OpticsModel, SplineLeavesPointsBeyondItsRange) {
    ZylGeometrySettingsValues<double> withSpline = plainCalibration();
    for (double& c : withSpline.opticalCorrectionFunction.sensorToMiddle.activeControlPoints) c = 0.05;
    const OpticsModel plain(plainCalibration()), distorted(withSpline);
    // Pixel (681, 100) lies at about (1.29, 0.51) on the middle plane, beyond radius 1, so both
    // models must agree exactly. Pixel (330, 250) below has a radius of about 0.05, where the
    // spline does act.
    const Point outside{400.0f + 281.0f, 100.0f};
    EXPECT_EQ(distorted.sensorToMiddle1(outside, 20.0f), plain.sensorToMiddle1(outside, 20.0f));
    const Point inside{330.0f, 250.0f};
    EXPECT_NE(distorted.sensorToMiddle1(inside, 20.0f), plain.sensorToMiddle1(inside, 20.0f));
}

TEST(OpticsModel, NanPointStaysNan) {
    const OpticsModel model(distortedCalibration(5));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Point& p : {Point{nan, 200.0f}, Point{300.0f, nan}}) {
        const Point m = model.sensorToMiddle(p, 30.0f);
        // One NaN coordinate must spoil both results of the full chain. The mesh stage on its own
        // is held to less: it only has to keep a NaN in at least one coordinate.
        EXPECT_TRUE(std::isnan(m[0]) && std::isnan(m[1]));
        const Point m1 = model.middle1ToMiddle(p);
        EXPECT_TRUE(std::isnan(m1[0]) || std::isnan(m1[1]));
    }
}

TEST(OpticsModel, MiddleAndRayRoundTrip) {
    for (const double sphereD : {0.0, 0.3, 0.5735764503479004, 0.9}) {
        ZylGeometrySettingsValues<double> v = plainCalibration();
        v.opticalCorrectionFunction.middleToRay.sphereD = sphereD;
        const OpticsModel model(v);
        SCOPED_TRACE(sphereD);
        // Tolerance zero: the centre has to give the optical axis exactly for every sphereD.
        expectNear(model.middleToRay({0.0f, 0.0f}), Ray{0.0f, 0.0f, 1.0f}, 0.0f);
        for (const Point& m : middlePoints) {
            const Ray r = model.middleToRay(m);
            EXPECT_NEAR(KestrovanixMath::norm(r), 1.0f, 1e-6f);
            // Rounding error grows with the squared distance from the centre, so the tolerance
            // does too. It is 2e-6 up to the unit circle and 5e-5 for (-3, -4), whose squared norm
            // is 25.
            const float tolerance = 2e-6f * std::max(1.0f, KestrovanixMath::squaredNorm(m));
            expectNear(model.rayToMiddle(r), m, tolerance);
        }
    }
}

TEST(OpticsModel, UnitCircleMapsToTheSideOfTheSphereCentre) {
    const OpticsModel model(plainCalibration());
    const float sphereD = static_cast<float>(plainCalibration().opticalCorrectionFunction.middleToRay.sphereD);
    for (const Point& onCircle : {Point{1.0f, 0.0f}, Point{0.0f, -1.0f}}) {
        // The unit direction from (0, 0, -D) has z = 0: the ray leaves sideways.
        const Ray r = model.middleToRay(onCircle);
        // A sideways line from (0, 0, -D) meets the unit sphere at height -D. With D = 0.5736 the
        // ray keeps a horizontal length of sqrt(1 - D²), about 0.819.
        EXPECT_FLOAT_EQ(r[2], -sphereD);
        expectNear(model.rayToMiddle(r), onCircle, 1e-6f);
    }
}

TEST(OpticsModel, RotatesRaysIntoTheBodyFrame) {
    ZylGeometrySettingsValues<double> v = plainCalibration();
    // A quarter turn about y carries x to -z and z to x. Checking both axes fixes the sense of the
    // rotation, since the opposite turn would flip both signs.
    v.opticsToBodyRotation = {0.0, std::numbers::pi / 2, 0.0};
    const OpticsModel model(v);
    expectNear(model.rayOpticsToBody({1.0f, 0.0f, 0.0f}), Ray{0.0f, 0.0f, -1.0f}, 1e-7f);
    expectNear(model.rayOpticsToBody({0.0f, 0.0f, 1.0f}), Ray{1.0f, 0.0f, 0.0f}, 1e-7f);
}

TEST(OpticsModel, OnePassEqualsTheTwoStages) {
    const OpticsModel model(distortedCalibration(6));
    for (const Point& sensor : {Point{100.0f, 50.0f}, Point{320.0f, 240.0f}, Point{600.0f, 400.0f}}) {
        // The distorted calibration and a temperature of 35 keep the thermal, spline and mesh
        // terms all active, so a term left out of either path would show. The small tolerance
        // allows for different rounding of intermediate values.
        expectNear(model.sensorToMiddle(sensor, 35.0f), model.middle1ToMiddle(model.sensorToMiddle1(sensor, 35.0f)),
                   1e-6f);
    }
}

}  // namespace
}  // namespace Kestrovanix::Zyl::GeometrySettings

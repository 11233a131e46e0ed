#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "kestrovanix/calibration/ZylGeometrySettingsValues.h"
#include "kestrovanix/math/matrix.h"
#include "kestrovanix/math/vector.h"
#include "kestrovanix/mesh/CircularMesh.h"
#include "kestrovanix/mesh/MeshOptimizationParameters.h"
#include "kestrovanix/optics/RadialSpline.h"

namespace Kestrovanix::Zyl::Tracking {

// The calibration values in float, all 442 in record order.
struct CotaskCalibrationValues {
    using Inertial = GeometrySettings::ZylGeometrySettingsValues<float>::Inertial;

    KestrovanixMath::vector<float, 3> opticsToBodyRotation;
    float principalPointX = 320.0f;
    float principalPointY = 240.0f;
    float scale = 277.0f;
    float termoScaleR2 = 0.0f;
    float diameterOffsetX2 = 0.0f;
    float diameterOffsetY2 = 0.0f;
    float diameterOffsetX4 = 0.0f;
    float diameterOffsetY4 = 0.0f;
    float diameterOffsetX6 = 0.0f;
    float diameterOffsetY6 = 0.0f;
    float diameterOffsetX8 = 0.0f;
    float diameterOffsetY8 = 0.0f;
    LenseDistortion::Spline_<12, float, 12, LenseDistortion::IgnoreIndex> spline;
    float sphereD = 0.5735764503479004f;
    GeometrySettings::MeshOptimizationParameters<float> mesh;
    Inertial accelerometer;
    Inertial gyroscope;
};

static_assert(sizeof(CotaskCalibrationValues) ==
              GeometrySettings::ZylGeometrySettingsValues<float>::count * sizeof(float));
static_assert(std::is_trivially_copyable_v<CotaskCalibrationValues>);

// An inertial sensor's correction at one temperature: corrected = M * (raw - offset).
struct InertialCorrection {
    KestrovanixMath::matrix<float, 3, 3> matrix;
    KestrovanixMath::vector<float, 3> offset;
};

// A tracking cotask's single-precision copy of the calibration and the optics chain
// on it, run for every image point; nothing here allocates. Before a calibration
// arrives it is a plain centred projection without correction.
class CotaskOpticsModel {
public:
    CotaskOpticsModel();

    // Decodes a calibration record and copies every value, rounded to float. A record
    // that cannot be read throws the reader's error and leaves the model unchanged.
    // The mesh and the inertial correction are not touched.
    void applyGeometrySettings(std::span<const std::uint8_t> record);
    void applyValues(const GeometrySettings::ZylGeometrySettingsValues<double>& values);

    // Each inertial entry as b + T * k, in float.
    void evaluateInertialCorrection(float temperature);

    // Sensor point (pixels) to middle1, in float; points whose cubed radius is 1 or
    // more (or not a number) skip the radial spline.
    KestrovanixMath::vector<float, 2> sensorToMiddle1(const KestrovanixMath::vector<float, 2>& sensor,
                                                      float temperature) const;
    KestrovanixMath::vector<double, 2> middle1ToMiddle(const KestrovanixMath::vector<float, 2>& middle1) const;
    // Unit ray in the optics frame, in double with the float sphereD.
    KestrovanixMath::vector<double, 3> middleToRay(const KestrovanixMath::vector<double, 2>& middle) const;

    const GeometrySettings::CircularMesh& mesh() const { return _mesh; }
    const CotaskCalibrationValues& values() const { return _values; }
    const InertialCorrection& gyroscope() const { return _gyroscope; }
    const InertialCorrection& accelerometer() const { return _accelerometer; }

private:
    GeometrySettings::CircularMesh _mesh;
    CotaskCalibrationValues _values;
    InertialCorrection _gyroscope;
    InertialCorrection _accelerometer;
};

}  // namespace Kestrovanix::Zyl::Tracking

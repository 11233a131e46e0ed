#pragma once

#include <array>
#include <bit>
#include <cstddef>

namespace Kestrovanix::Zyl::GeometrySettings {

// The 442 values of a calibration record, named as in the record and laid out in record
// order with nothing between them, so value i of the record is element i of toArray().
template <class T>
struct ZylGeometrySettingsValues {
    struct Vector3 {
        T x{}, y{}, z{};
    };
    struct SensorToMiddle {
        T principalPointX{}, principalPointY{}, scale{}, termoScaleR2{};
        T diameterOffsetX2{}, diameterOffsetY2{}, diameterOffsetX4{}, diameterOffsetY4{};
        T diameterOffsetX6{}, diameterOffsetY6{}, diameterOffsetX8{}, diameterOffsetY8{};
        std::array<T, 12> activeControlPoints{};
    };
    struct MiddleToRay {
        T sphereD{};
    };
    struct OpticalCorrectionFunction {
        SensorToMiddle sensorToMiddle;
        MiddleToRay middleToRay;
    };
    struct OpticalCorrectionMesh {
        std::array<T, 366> a{};
    };
    // An entry at temperature t is b + k * t.
    struct TemperatureLinear {
        T b{}, k{};
    };
    // Row r of a sensor's correction: matrix elements M(r, x), M(r, y), M(r, z) and offset r.
    struct InertialRow {
        TemperatureLinear x, y, z, offset;
    };
    struct Inertial {
        InertialRow x, y, z;
    };

    static constexpr std::size_t count = 442;
    using Array = std::array<T, count>;

    Vector3 opticsToBodyRotation;
    OpticalCorrectionFunction opticalCorrectionFunction;
    OpticalCorrectionMesh opticalCorrectionMesh;
    Inertial accelerometer;
    Inertial gyroscope;

    Array toArray() const { return std::bit_cast<Array>(*this); }

    static ZylGeometrySettingsValues fromArray(const Array& values) {
        return std::bit_cast<ZylGeometrySettingsValues>(values);
    }

    // The same values in another precision (the tracking cotasks keep floats).
    template <class U>
    ZylGeometrySettingsValues<U> convertedTo() const {
        const Array values = toArray();
        typename ZylGeometrySettingsValues<U>::Array converted{};
        for (std::size_t index = 0; index < count; ++index) {
            converted[index] = static_cast<U>(values[index]);
        }
        return ZylGeometrySettingsValues<U>::fromArray(converted);
    }
};

static_assert(sizeof(ZylGeometrySettingsValues<double>) == 442 * sizeof(double));
static_assert(sizeof(ZylGeometrySettingsValues<float>) == 442 * sizeof(float));
// Offsets in the record are these plus the one version byte.
static_assert(offsetof(ZylGeometrySettingsValues<double>, opticalCorrectionFunction) == 24);
static_assert(offsetof(ZylGeometrySettingsValues<double>, opticalCorrectionMesh) == 224);
static_assert(offsetof(ZylGeometrySettingsValues<double>, accelerometer) == 3152);
static_assert(offsetof(ZylGeometrySettingsValues<double>, gyroscope) == 3344);

}  // namespace Kestrovanix::Zyl::GeometrySettings

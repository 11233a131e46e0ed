/*
 * Declares the calibration object that joins a fixed optics model to two replaceable inertial
 * corrections. The optics model also holds the calibration values, and the serialising methods and
 * setTemperature read them from there. Call setTemperature before relying on corrected inertial
 * data, and again whenever the temperature changes; the optical methods don't need it.
 */
#pragma once

#include <kestrovanix/geometrysettings/IGeometrySettings.h>
#include <kestrovanix/math/matrix.h>
#include <kestrovanix/optics/OpticsModel.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrovanix::Zyl::GeometrySettings {

// The calibration object behind IGeometrySettings. Immutable after construction except
// for the inertial correction, which setTemperature replaces without a lock.
class ZylGeometrySettingsInterfaced
    : public InterfaceContract::Implements<ZylGeometrySettingsInterfaced, InterfaceContract::InterfacedObject,
                                           IGeometrySettings> {
public:
    using Vector2f = KestrovanixMath::vector<float, 2>;
    using Vector3f = KestrovanixMath::vector<float, 3>;
    using Vector3d = KestrovanixMath::vector<double, 3>;

    explicit ZylGeometrySettingsInterfaced(const GeometrySettings& values);

    void getData(std::vector<std::uint8_t>& data) const;
    void toString(std::string& text) const;
    void toKeyValueString(std::string& text) const;
    // The one non-const operation: it replaces both inertial corrections and leaves the optics and
    // the calibration values alone.
    void setTemperature(float temperature);
    void sensorToMiddle1(const Vector2f& sensor, float temperature, Vector2f& middle1) const;
    void middle1ToMiddle(const Vector2f& middle1, Vector2f& middle) const;
    void sensorToMiddle(const Vector2f& sensor, float temperature, Vector2f& middle) const;
    void middleToRay(const Vector2f& middle, Vector3f& ray) const;
    void rayToMiddle(const Vector3f& ray, Vector2f& middle) const;
    void gyroscopeRawToCorrected(const Vector3f& raw, Vector3f& corrected) const;
    void accelerometerRawToCorrected(const Vector3f& raw, Vector3f& corrected) const;
    void gyroscopeRawToCorrectedD(const Vector3d& raw, Vector3d& corrected) const;
    void accelerometerRawToCorrectedD(const Vector3d& raw, Vector3d& corrected) const;
    void rayOpticsToBody(const Vector3f& ray, Vector3f& body) const;
    void getParameters(GeometrySettings& values) const;

private:
    // corrected = matrix * (raw - offset), at the temperature last set.
    struct InertialCorrection {
        // A full matrix lets each corrected axis draw on all three raw axes, not just its own
        // scale.
        KestrovanixMath::matrix<double, 3, 3> matrix;
        Vector3d offset;

        static InertialCorrection at(const GeometrySettings::Inertial& sensor, double temperature);
        Vector3d apply(const Vector3d& raw) const;
    };

    // Refers to the copy inside _optics, so the values aren't stored twice and the reference lives
    // no longer than this object.
    const GeometrySettings& values() const { return _optics.values(); }

    // The mesh, the values and the optics-to-body rotation.
    OpticsModel _optics;
    // Derived state: both slots can be rebuilt from values() and a temperature, and the
    // RawToCorrected methods read them without recomputing.
    InertialCorrection _gyroscope;
    InertialCorrection _accelerometer;
};

}  // namespace Kestrovanix::Zyl::GeometrySettings

/*
 * Answers calibration queries by handing optical points and rays to the optics model and by
 * correcting raw inertial vectors with a matrix and offset. Record, text and parameter output all
 * start from the same stored values that drive the optics. The inertial side has two steps:
 * setTemperature evaluates the linear entries into one correction per sensor, and the
 * RawToCorrected methods then apply those stored results. Inertial output therefore follows the
 * last temperature set, while the optical calls that depend on temperature take it as an argument.
 */
#include <kestrovanix/geometrysettings/ZylGeometrySettingsInterfaced.h>

#include <kestrovanix/calibration/SerializableStructToStringPairsConverter.h>
#include <kestrovanix/calibration/SerializableStructToStringsConverter.h>
#include <kestrovanix/calibration/ZylGeometrySettingsSerialization.h>

#include <stdexcept>

namespace Kestrovanix::Zyl::GeometrySettings {

using KestrovanixMath::vectorCast;

ZylGeometrySettingsInterfaced::ZylGeometrySettingsInterfaced(const GeometrySettings& values) : _optics(values) {}

ZylGeometrySettingsInterfaced::InertialCorrection ZylGeometrySettingsInterfaced::InertialCorrection::at(
    const GeometrySettings::Inertial& sensor, double temperature) {
    // Each entry is a straight line in temperature with b as its value at 0: b = 0.5 and k = 0.01
    // give 0.8 at 30. There is no clamping, so the line is extrapolated for every input.
    const auto evaluate = [temperature](const GeometrySettings::TemperatureLinear& entry) {
        return entry.b + entry.k * temperature;
    };
    // The index r picks both the calibration row and the output component, so the order x, y, z
    // here must match the component order of the raw vectors.
    const GeometrySettings::InertialRow* rows[3] = {&sensor.x, &sensor.y, &sensor.z};
    InertialCorrection correction;
    for (std::size_t r = 0; r < 3; ++r) {
        correction.matrix(r, 0) = evaluate(rows[r]->x);
        correction.matrix(r, 1) = evaluate(rows[r]->y);
        correction.matrix(r, 2) = evaluate(rows[r]->z);
        correction.offset[r] = evaluate(rows[r]->offset);
    }
    return correction;
}

ZylGeometrySettingsInterfaced::Vector3d ZylGeometrySettingsInterfaced::InertialCorrection::apply(
    const Vector3d& raw) const {
    // The offset is in raw units and must come off before the matrix is applied. With a matrix of
    // twice the identity, a raw component of 5 and an offset of 1 give 8; subtracting afterwards
    // would give 9.
    return matrix * (raw - offset);
}

void ZylGeometrySettingsInterfaced::getData(std::vector<std::uint8_t>& data) const {
    KestrovanixSerialization::Bytes record = serializeGeometrySettings(values());
    // The record is built in a local and checked first, so a size mismatch throws with the
    // caller's buffer untouched.
    if (record.size() != ZylGeometrySettingsSerialization::RecordSize) {
        throw std::runtime_error("ZylGeometrySettingsInterfaced::getData: Expected datasize 3537 bytes, but received " +
                                 std::to_string(record.size()));
    }
    data = std::move(record);
}

void ZylGeometrySettingsInterfaced::toString(std::string& text) const {
    text = Utils::joinStrings(Utils::serializableObjectToStrings(values()));
}

void ZylGeometrySettingsInterfaced::toKeyValueString(std::string& text) const {
    text = Utils::joinStringPairs(Utils::serializableObjectToStringPairs(values()));
}

void ZylGeometrySettingsInterfaced::setTemperature(float temperature) {
    // Both corrections are recomputed from the calibration entries, not from the previous
    // correction, so repeated calls don't accumulate error.
    _gyroscope = InertialCorrection::at(values().gyroscope, temperature);
    _accelerometer = InertialCorrection::at(values().accelerometer, temperature);
}

void ZylGeometrySettingsInterfaced::sensorToMiddle1(const Vector2f& sensor, float temperature,
                                                    Vector2f& middle1) const {
    middle1 = _optics.sensorToMiddle1(sensor, temperature);
}

void ZylGeometrySettingsInterfaced::middle1ToMiddle(const Vector2f& middle1, Vector2f& middle) const {
    middle = _optics.middle1ToMiddle(middle1);
}

void ZylGeometrySettingsInterfaced::sensorToMiddle(const Vector2f& sensor, float temperature, Vector2f& middle) const {
    middle = _optics.sensorToMiddle(sensor, temperature);
}

void ZylGeometrySettingsInterfaced::middleToRay(const Vector2f& middle, Vector3f& ray) const {
    ray = _optics.middleToRay(middle);
}

void ZylGeometrySettingsInterfaced::rayToMiddle(const Vector3f& ray, Vector2f& middle) const {
    middle = _optics.rayToMiddle(ray);
}

void ZylGeometrySettingsInterfaced::gyroscopeRawToCorrected(const Vector3f& raw, Vector3f& corrected) const {
    // The subtraction and product run in double, and only the result is rounded to float.
    corrected = vectorCast<float>(_gyroscope.apply(vectorCast<double>(raw)));
}

void ZylGeometrySettingsInterfaced::accelerometerRawToCorrected(const Vector3f& raw, Vector3f& corrected) const {
    corrected = vectorCast<float>(_accelerometer.apply(vectorCast<double>(raw)));
}

void ZylGeometrySettingsInterfaced::gyroscopeRawToCorrectedD(const Vector3d& raw, Vector3d& corrected) const {
    corrected = _gyroscope.apply(raw);
}

void ZylGeometrySettingsInterfaced::accelerometerRawToCorrectedD(const Vector3d& raw, Vector3d& corrected) const {
    corrected = _accelerometer.apply(raw);
}

void ZylGeometrySettingsInterfaced::rayOpticsToBody(const Vector3f& ray, Vector3f& body) const {
    body = _optics.rayOpticsToBody(ray);
}

void ZylGeometrySettingsInterfaced::getParameters(GeometrySettings& parameters) const {
    parameters = values();
}

}  // namespace Kestrovanix::Zyl::GeometrySettings

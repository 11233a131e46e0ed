/*
 * Turns decompressed task messages into calibrated values for the variant's hooks. Construction
 * decodes the geometry record first and derives the view limit second, because the limit depends
 * on the decoded optics. After that, temperature messages update state that both sample paths
 * share: image points are mapped with the stored temperature, inertial samples with the
 * corrections last evaluated. Exposure commands travel the other way, through the stream that
 * getConnection fills and either finalizer drops.
 */
#include "legacy/Cotask.h"

#include "cotasks/MaximumViewAngle.h"

#include "protocol/HostDeviceInterop.h"
#include "protocol/OpticalPointsCompression.h"

#include <kestrovanix/contract/ExceptionCode.h>

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Kestrovanix::Zyl::Tracking::Legacy {

namespace {

constexpr std::string_view geometrySettingsProperty = "sys/GeometrySettings.b";
constexpr std::string_view maximumViewAngleProperty = "sys/MaximumViewAngle.b";

// Rows outside this band are not image.
constexpr float firstRow = 5.0f;
constexpr float endRow = 475.0f;

constexpr float rawScale = 1.0f / 32768.0f;

// A 16-bit reading at either limit may stand for a larger true value, so a single such axis marks
// the whole sample.
bool atEndOfRange(const Cotask::RawSample& raw) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (raw[i] == -32768 || raw[i] == 32767) return true;
    }
    return false;
}

Cotask::vec3 scaled(const Cotask::RawSample& raw, float scale) {
    return {static_cast<float>(raw[0]) * scale, static_cast<float>(raw[1]) * scale, static_cast<float>(raw[2]) * scale};
}

// The offset comes off before the matrix is applied, so it is in the units of the scaled sample,
// not of the result.
Cotask::vec3 corrected(const InertialCorrection& correction, const Cotask::vec3& sample) {
    return correction.matrix * (sample - correction.offset);
}

}  // namespace

Cotask::Cotask(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node) {
    std::vector<std::uint8_t> record;
    network.nodeGetBinaryProperty(node, geometrySettingsProperty, record);
    handleGeometrySettings(record);
    // Without a calibration every point and sample would be dropped without a word.
    if (!_geometryApplied) throw std::invalid_argument("sys/GeometrySettings.b: empty calibration record");
    readMaximumViewAngle(network, node);
}

void Cotask::handleGeometrySettings(std::span<const std::uint8_t> record) {
    if (record.empty()) return;
    _optics.applyGeometrySettings(record);
    _geometryApplied = true;
}

void Cotask::readMaximumViewAngle(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node) {
    _viewLimit = 1.0f;
    float theta = DefaultMaximumViewAngle;
    try {
        std::vector<std::uint8_t> bytes;
        network.nodeGetBinaryProperty(node, maximumViewAngleProperty, bytes);
        theta = Tracking::readMaximumViewAngle(bytes);
    } catch (const std::exception&) {
        // Missing or malformed: the default angle.
    }
    // Outside the try block, so only reading and decoding the angle fall back to the default. It
    // uses sphereD, so a geometry record must be applied first.
    _viewLimit = viewLimitOf(theta, _optics.values().sphereD);
}

DeviceNetwork::Interop::IConnection Cotask::getConnection() {
    using TaskProtocol::OpticalPointsCompression::HostStream;
    using TaskProtocol::Tracking2::HostDeviceInterop;
    auto target = static_cast<InterfaceContract::LifeTimeController<1>*>(this)
                      ->queryInterface<TaskProtocol::Tracking::IDeviceToHost>();
    const auto stream = InterfaceContract::ObjectPtr<HostStream>::create(std::move(target));
    HostDeviceInterop::Faces faces = HostDeviceInterop::create(stream.as<TaskProtocol::Tracking2::IDeviceToHost>());
    _hostToDevice.assignInternal(std::move(faces.commands));
    // A member of a local object is not moved implicitly on return.
    return std::move(faces.connection);
}

void Cotask::frameStart(const std::uint64_t& time) {
    handleFrameStart(time);
}

void Cotask::opticalPoint(const ImageProcessing::OpticalPoint& point) {
    if (point.y < firstRow || point.y >= endRow) return;
    const vec2 middle1 = _optics.sensorToMiddle1(vec2(point.x, point.y), _temperature);
    // Written as a negated comparison so that a NaN radius is dropped too.
    if (!(KestrovanixMath::squaredNorm(middle1) < 1.0f)) return;
    const KestrovanixMath::vector<double, 2> middle = _optics.middle1ToMiddle(middle1);
    // The bound is in radians, about 114.6 degrees, so rays pointing behind the image plane pass
    // while z stays above about -0.416.
    if (std::acos(_optics.middleToRay(middle).z()) > RayAngleBound) return;
    handleMidSpacePoint(KestrovanixMath::vectorCast<float>(middle), point.size);
}

void Cotask::temperature(const float& value) {
    // A NaN kept here would reach every later image point through _temperature, and the inertial
    // corrections as well.
    if (!std::isfinite(value)) return;
    _temperature = value;
    _optics.evaluateInertialCorrection(value);
}

void Cotask::gyroscope(const RawSample& raw) {
    if (atEndOfRange(raw)) handleGyroscopeOverflow();
    handleGyroscope(corrected(_optics.gyroscope(), scaled(raw, rawScale)));
}

void Cotask::handleRawAccelerometer(std::uint8_t range, const RawSample& raw) {
    // At range 4 a raw 16384 becomes 16384 * 4 / 32768 = 2 g before the correction.
    handleAccelerometer(corrected(_optics.accelerometer(), scaled(raw, static_cast<float>(range) * rawScale)));
}

void Cotask::sendExposure(std::uint32_t exposure) const {
    _hostToDevice.getWriteStream().exposure(exposure);
}

void Cotask::userFinalize() {
    _hostToDevice.reset();
}

void Cotask::kdnFinalize() {
    _hostToDevice.reset();
}

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

/*
 * Gathers one frame's rays, leap and saturation flags between two frame starts, and at the second
 * start hands them to the derived class and clears them. Raw samples are scaled, corrected for the
 * current temperature and fed both to the leap, which restarts after each frame handed on, and to
 * the up collector, which runs on across frames. Time is a count of gyroscope samples, not a clock
 * reading.
 */
#include "cotasks/TrackingCotaskBase.h"

#include "cotasks/MaximumViewAngle.h"

#include "protocol/HostDeviceInterop.h"
#include "protocol/OpticalPointsCompression.h"
#include "trackingmath/TrackingMath.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace Kestrovanix::Zyl::Tracking {

namespace {

namespace Tasks = DeviceNetwork::Tasks::Zyl;

constexpr std::string_view viewAngleProperty = "sys/MaximumViewAngle.b";
constexpr std::string_view calibrationProperty = "sys/GeometrySettings.b";
constexpr float degreesToRadians = 0.017453292f;
constexpr std::uint64_t upRenormalisationPeriod = 128;
constexpr std::uint64_t progressPeriod = 4;
constexpr float firstRow = 5.0f;
constexpr float endRow = 475.0f;

// One component at either limit is enough: {120, 32767, -4} counts as clipped, {120, 32766, -4}
// does not.
bool atRangeEnd(const TrackingCotaskBase::RawSample& sample) {
    for (const std::int16_t component : sample.elements) {
        if (component == std::numeric_limits<std::int16_t>::max() ||
            component == std::numeric_limits<std::int16_t>::min()) {
            return true;
        }
    }
    return false;
}

std::vector<std::uint8_t> readProperty(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                                       std::string_view key) {
    std::vector<std::uint8_t> bytes;
    network.nodeGetBinaryProperty(node, key, bytes);
    return bytes;
}

std::vector<std::uint8_t> readProperty(const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                                       std::string_view key) {
    std::vector<std::uint8_t> bytes;
    properties.getBinaryProperty(key, bytes);
    return bytes;
}

}  // namespace

TrackingCotaskBase::TrackingCotaskBase(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node)
    : _optics(std::make_unique<CotaskOpticsModel>()),
      _leap(std::make_unique<LeapIntegrator<double>>()),
      _upCollector(std::make_unique<UpCollector<double>>()) {
    // Held in a local to fix the order: as two arguments of one call, the reads could run either
    // way round, and so could the error raised first.
    const std::vector<std::uint8_t> viewAngle = readProperty(network, node, viewAngleProperty);
    completeConstruction(readProperty(network, node, calibrationProperty), viewAngle);
}

TrackingCotaskBase::TrackingCotaskBase(const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties)
    : _optics(std::make_unique<CotaskOpticsModel>()),
      _leap(std::make_unique<LeapIntegrator<double>>()),
      _upCollector(std::make_unique<UpCollector<double>>()) {
    const std::vector<std::uint8_t> viewAngle = readProperty(properties, viewAngleProperty);
    completeConstruction(readProperty(properties, calibrationProperty), viewAngle);
}

TrackingCotaskBase::~TrackingCotaskBase() = default;

void TrackingCotaskBase::completeConstruction(std::span<const std::uint8_t> calibration,
                                              std::span<const std::uint8_t> viewAngle) {
    // Must come first: the correction below is evaluated from these settings, and
    // applyMaximumViewAngle reads sphereD() from them.
    _optics->applyGeometrySettings(calibration);
    _temperature = 35.0f;
    _optics->evaluateInertialCorrection(_temperature);
    applyMaximumViewAngle(viewAngle);
}

void TrackingCotaskBase::applyMaximumViewAngle(std::span<const std::uint8_t> bytes) {
    float angle = fallbackViewAngle;
    try {
        angle = readMaximumViewAngle(bytes);
    } catch (const InterfaceContract::Exception&) {
        // A malformed angle falls back to the default limit.
    }
    _viewLimit = viewLimitOf(angle, sphereD());
}

DeviceNetwork::Interop::IConnection TrackingCotaskBase::getConnection() {
    using Tasks::OpticalPointsCompression::HostStream;
    auto target =
        static_cast<InterfaceContract::LifeTimeController<1>*>(this)->queryInterface<Tasks::Tracking::IDeviceToHost>();
    auto stream =
        InterfaceContract::ObjectPtr<HostStream>::create(std::move(target)).as<Tasks::Tracking2::IDeviceToHost>();
    auto faces = Tasks::Tracking2::HostDeviceInterop::create(std::move(stream));
    _hostToDevice.assignInternal(std::move(faces.commands));
    return std::move(faces.connection);
}

void TrackingCotaskBase::frameStart(const std::uint64_t&) {
    // During warm-up the rays are dropped and any requested exposure is overwritten with
    // warmUpExposure, without being sent. The leap, the start sample and the saturation flags are
    // left alone, so the first frame handed on also spans the warm-up.
    if (_upCollector->collectedCount() < warmUpEntries) {
        _requestedExposure.store(warmUpExposure);
        _rays.clear();
        recomputeUp();
        return;
    }
    // _up still holds the value from this frame's start and is recomputed only afterwards, for the
    // next frame. Nothing is cleared before the hook returns, which is what keeps the frame intact
    // when the hook throws.
    handleTrackingFrame(timeOfSample(_frameStartSampleCount), _rays, KestrovanixMath::vectorCast<float>(_up),
                        _leap->leap().cast<float>(), _accelerometerSaturated, _gyroscopeSaturated);
    recomputeUp();
    _frameStartSampleCount = _gyroscopeSampleCount;
    _rays.clear();
    _leap->reset();
    _accelerometerSaturated = false;
    _gyroscopeSaturated = false;
    applyRequestedExposure();
}

void TrackingCotaskBase::opticalPoint(const ImageProcessing::OpticalPoint& point) {
    // The comparisons are negated as a whole so that a NaN is rejected too. Row 5 passes, row 475
    // does not.
    if (!(point.y >= firstRow && point.y < endRow)) return;
    const KestrovanixMath::vector<float, 2> middle1 = _optics->sensorToMiddle1({point.x, point.y}, _temperature);
    if (!(KestrovanixMath::squaredNorm(middle1) < 1.0f)) return;
    const KestrovanixMath::vector<double, 2> middle = _optics->middle1ToMiddle(middle1);
    if (!(KestrovanixMath::squaredNorm(middle) <= static_cast<double>(_viewLimit))) return;
    _rays.push_back(TrackingMath::opticRayFromMiddle(middle, sphereD(), static_cast<float>(point.size) / 256.0f));
}

void TrackingCotaskBase::temperature(const float& value) {
    // A reading that is not a number would spoil every coefficient; keep the last good one.
    if (!std::isfinite(value)) return;
    _temperature = value;
    _optics->evaluateInertialCorrection(value);
}

void TrackingCotaskBase::gyroscope(const RawSample& sample) {
    if (atRangeEnd(sample)) _gyroscopeSaturated = true;
    const InertialCorrection& correction = _optics->gyroscope();
    // With a zero offset and an identity matrix, a raw 16384 is 0.5 degrees for this sample, a
    // step of about 0.0087 radians.
    const KestrovanixMath::vector<float, 3> degrees =
        correction.matrix * (scaleRawSample<1>(sample) - correction.offset);
    const auto step =
        KestrovanixMath::quaternionFromRotationVector(KestrovanixMath::vectorCast<double>(degrees * degreesToRadians));
    _leap->addRotation(step);
    KestrovanixMath::quaternion<double>& reference = _upCollector->rotation();
    // The step is in the turning sensor's own axes, so it is multiplied on the right. Repeated
    // products drift from unit length, hence the periodic normalisation; its test uses the
    // collector's count, not the gyroscope's, and also holds at 0.
    reference = reference * step;
    if (_upCollector->collectedCount() % upRenormalisationPeriod == 0) {
        reference = KestrovanixMath::normalized(reference);
    }
    // The time passed is the frame's start, because the leap covers everything from there up to
    // this sample.
    if (_leap->gyroscopeCount() % progressPeriod == 0) {
        handleIncompleteInertialLeapProgress(timeOfSample(_frameStartSampleCount), _leap->leap().cast<float>());
    }
    ++_gyroscopeSampleCount;
}

// This is the one range that sets the flag; the 2, 4 and 8 handlers do not test for range ends. A
// raw 16384 here means 8 g.
void TrackingCotaskBase::accelerometer16(const RawSample& sample) {
    if (atRangeEnd(sample)) _accelerometerSaturated = true;
    handleRawAccelerometerSample<16>(sample);
}

void TrackingCotaskBase::addAcceleration(const KestrovanixMath::vector<float, 3>& sample) {
    // The offset is in scaled units, so it is subtracted after scaling and before the matrix is
    // applied.
    const InertialCorrection& correction = _optics->accelerometer();
    const KestrovanixMath::vector<double, 3> a =
        KestrovanixMath::vectorCast<double>(correction.matrix * (sample - correction.offset));
    _leap->addAcceleration(a);
    _upCollector->addAcceleration(a);
}

void TrackingCotaskBase::recomputeUp() {
    const std::uint32_t count = _upCollector->activeCount();
    // Without entries, or with a zero or non-finite mean, no direction can be derived, so the
    // previous _up stays; at the start that is (0, 1, 0).
    if (count == 0) return;
    const KestrovanixMath::vector<double, 3> mean = _upCollector->activeSum() / static_cast<double>(count);
    if (!KestrovanixMath::isFinite(mean) || KestrovanixMath::squaredNorm(mean) == 0.0) return;
    _up = _upCollector->up();
}

void TrackingCotaskBase::applyRequestedExposure() {
    // Read once, so that a request changed by another thread during the write is not recorded as
    // applied and goes out at a later frame start.
    const std::uint32_t requested = _requestedExposure.load();
    if (requested == _appliedExposure) return;
    try {
        _hostToDevice.getWriteStream().exposure(requested);
        _appliedExposure = requested;
    } catch (...) {
        // No stream (task finished) or a refused write: tried again at the next frame start.
    }
}

void TrackingCotaskBase::userFinalize() {
    _hostToDevice.reset();
}

void TrackingCotaskBase::kdnFinalize() {
    _hostToDevice.reset();
}

TrackingCotaskBase::TimePoint TrackingCotaskBase::timeOfSample(std::uint64_t sampleCount) {
    // Sample 2000 lies at 10000000 ticks, which is one second on the scale that ticksOf uses.
    return TimePoint(KestrovanixCorporateClock::duration(static_cast<std::int64_t>(sampleCount) * ticksPerSample));
}

}  // namespace Kestrovanix::Zyl::Tracking

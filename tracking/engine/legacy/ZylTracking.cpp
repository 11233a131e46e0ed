/*
 * Turns a tracker's sensor events into frames for the optimizer thread and answers state queries.
 * Inertial samples accumulate in one object while light points are filtered into the rays of the
 * open frame; each frame start closes that frame, queues it with its leap and opens the next.
 * Queries combine the shared state with the inertial data gathered since. Nothing is collected or
 * queued until enough up entries have warmed up the inertial side.
 */
#include "legacy/ZylTracking.h"

#include "legacy/StateAnswer.h"
#include "legacy/UpAlignment.h"
#include "optimizer/TrackingOptimizer.h"
#include "trackingmath/TrackingMath.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace Kestrovanix::Zyl::Tracking::Legacy {

namespace {

constexpr float degreesToRadians = 0.017453292f;

bool isFinite(const KestrovanixMath::vector<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Gyroscope steps of a window of seconds.
std::size_t stepsOf(float seconds) {
    // With 2000 steps per second, 0.01 s gives 20 steps and 1 s is cut from 2000 to 128. Clamping
    // comes before the cast, so a huge window cannot overflow the integer.
    if (seconds < 0.0f) return 1;
    const double n = std::round(static_cast<double>(seconds) * InertialData::SamplesPerSecond);
    return static_cast<std::size_t>(std::clamp(n, 1.0, static_cast<double>(InertialData::RingSize)));
}

}  // namespace

// The optimizer is built with _shared, so _shared has to stay declared before it: members are
// constructed in that order and destroyed in reverse.
ZylTracking::ZylTracking(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                         const Environment::IEnvironment& environment)
    : Cotask(network, node),
      _environment(environment),
      _optimizer(environment, _shared, optics().values().sphereD),
      _inertial(std::make_unique<InertialData>()),
      _bodyToOptics(KestrovanixMath::inverse(
          KestrovanixMath::quaternionFromRotationVector(optics().values().opticsToBodyRotation))) {}

void ZylTracking::handleGyroscope(const vec3& rotation) {
    _inertial->addRotation(rotation * degreesToRadians);
}

void ZylTracking::handleAccelerometer(const vec3& acceleration) {
    _inertial->addAcceleration(acceleration);
}

void ZylTracking::handleMidSpacePoint(const vec2& middle, std::uint32_t size) {
    // The limit is compared with a squared radius, so it is itself a square.
    if (KestrovanixMath::squaredNorm(middle) > viewLimit()) return;
    if (!_framesStarted) return;
    // Sizes arrive in 256ths: 128 becomes 0.5.
    const OpticRay optic = TrackingMath::opticRayFromMiddle(
        KestrovanixMath::vectorCast<double>(middle), optics().values().sphereD, static_cast<float>(size) / 256.0f);
    InterfaceContract::LongBool accepted;
    // _up was measured at the start of the frame now being collected, so it fits this ray.
    _environment.filterRay(_up, optic.ray, accepted);
    if (!accepted) return;
    _rays.push_back(Ray::of(optic));
}

void ZylTracking::handleFrameStart(const std::uint64_t& /*time*/) {
    if (!_environment) return;
    // Taken before the warm-up test, so that early frame starts empty the leap as well.
    const InertialData::FrameStartSample sample = _inertial->takeFrameStart();
    if (sample.collectedCount < WarmUpEntries) return;
    // A mean of zero (no usable acceleration yet) measures nothing: the last up stays.
    const vec3 up = isFinite(sample.up) ? KestrovanixMath::normalized(sample.up) : _up;
    orientFromUp(up);
    // The closing frame gets the up of its own start, which is why _up is replaced only
    // afterwards. The first start has no earlier frame to queue.
    if (_framesStarted) _shared.queueFrame({_up, std::exchange(_rays, {}), sample.leap});
    autoExposureFixed();
    _up = up;
    _rays = {};
    _framesStarted = true;
}

// The first frame start after the warm-up turns the measured up onto +Y and holds the tracker
// at the initial position.
void ZylTracking::orientFromUp(const vec3& up) {
    std::lock_guard lock(_shared.mutex);
    // Called at each frame start, but the stage set below makes later calls leave the state alone.
    if (_shared.stage != static_cast<std::int32_t>(TrackingStage::Initialization)) return;
    _shared.state = {Constants::InitialPositionFor3Dof, upAlignment(up), {}, {}};
    _shared.position3Dof = Constants::InitialPositionFor3Dof;
    _shared.stage = static_cast<std::int32_t>(TrackingStage::Tracking3Dof);
}

void ZylTracking::autoExposureFixed() {
    if (_appliedExposure == _requestedExposure) return;
    try {
        sendExposure(_requestedExposure);
        // Recorded only once the send has succeeded; a failure leaves the two values different,
        // which triggers the next attempt.
        _appliedExposure = _requestedExposure;
    } catch (const std::exception&) {
        // Sent again at the next frame start.
    }
}

State ZylTracking::getState(float seconds) {
    checkSeconds(seconds);
    // Held across both reads, so the leap in progress and the mean rate come from the same
    // samples.
    std::lock_guard lock(_inertial->mutex);
    const MultithreadData::Reading reading = _shared.read(_inertial->leapInProgress());
    return stateOf(reading, _bodyToOptics, _inertial->meanRate(stepsOf(seconds)));
}

State ZylTracking::getExtrapolatedState(const KestrovanixMath::poseP3Q<float>& placement, float seconds) {
    // The same seconds serve as averaging window and as prediction time: 0.02 s averages 40
    // gyroscope steps and looks 0.02 s ahead.
    return extrapolated(getState(seconds), placement, seconds);
}

void ZylTracking::kdnFinalize() {
    _optimizer.stop();
    Cotask::kdnFinalize();
}

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

/*
 * Feeds camera frames and inertial progress to the optimizer thread and answers state queries from
 * what it publishes. A finished leap travels in the queue with its frame, while the unfinished one
 * stays here; a query combines the published state, the queued leaps and the unfinished leap.
 * _leapMutex keeps these consistent with the angular velocity records.
 */
#include "legacy/TrackingCotask.h"

#include "legacy/Ray.h"
#include "legacy/StateAnswer.h"
#include "legacy/UpAlignment.h"
#include "optimizer/TrackingOptimizer.h"

namespace Kestrovanix::Zyl::Tracking::Legacy {

namespace {

KestrovanixMath::quaternion<float> bodyToOpticsOf(const CotaskOpticsModel& optics) {
    // The optics model stores the opposite turn, optics to body, as a rotation vector.
    return KestrovanixMath::inverse(
        KestrovanixMath::quaternionFromRotationVector(optics.values().opticsToBodyRotation));
}

}  // namespace

// Constructing _optimizer starts its thread, so _shared must stay declared before it. The members
// declared after it are constructed while that thread may already run, and it must not touch them.
TrackingCotask::TrackingCotask(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                               const Environment::IEnvironment& environment)
    : TrackingCotaskBase(network, node),
      _environment(environment),
      _bodyToOptics(bodyToOpticsOf(optics())),
      _optimizer(environment, _shared, optics().values().sphereD) {
    _angularVelocity.reserve(RecordsPerBucket);
}

TrackingCotask::TrackingCotask(const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                               const Environment::IEnvironment& environment)
    : TrackingCotaskBase(properties),
      _environment(environment),
      _bodyToOptics(bodyToOpticsOf(optics())),
      _optimizer(environment, _shared, optics().values().sphereD) {
    _angularVelocity.reserve(RecordsPerBucket);
}

void TrackingCotask::handleTrackingFrame(TimePoint time, std::span<const OpticRay> rays,
                                         const KestrovanixMath::vector<float, 3>& up, const InertialLeap<float>& leap,
                                         bool /*accelerometerSaturated*/, bool /*gyroscopeSaturated*/) {
    TrackingFrame<float> frame{up, {}, leap};
    for (const OpticRay& ray : rays) {
        InterfaceContract::LongBool accepted;
        _environment.filterRay(up, ray.ray, accepted);
        if (accepted) frame.rays.push_back(Ray::of(ray));
    }
    // Done before queueing, so the thread meets the first frame with the stage already 3Dof and
    // the start state cannot overwrite an applied leap.
    startOnFirstFrame(up);

    // Queueing the leap and resetting the unfinished one form a single step for readers; otherwise
    // getState could count the same motion twice.
    std::lock_guard lock(_leapMutex);
    _shared.queueFrame(std::move(frame));
    _angularVelocity.currentBucket().push_back({time, leap.dq});
    // The finished leap closes its bucket, and the next one opens at the same time, leaving no gap
    // between them.
    _angularVelocity.advance();
    _angularVelocity.currentBucket().push_back({time, {}});
    _incompleteLeap = InertialLeap<float>::identity();
}

// The first frame turns the measured up onto +Y and holds the tracker at the initial position.
void TrackingCotask::startOnFirstFrame(const KestrovanixMath::vector<float, 3>& up) {
    std::lock_guard lock(_shared.mutex);
    if (_shared.stage != static_cast<std::int32_t>(TrackingStage::Initialization)) return;
    _shared.state = {Constants::InitialPositionFor3Dof, upAlignment(up), {}, {}};
    _shared.position3Dof = Constants::InitialPositionFor3Dof;
    _shared.stage = static_cast<std::int32_t>(TrackingStage::Tracking3Dof);
}

void TrackingCotask::handleIncompleteInertialLeapProgress(TimePoint time, const InertialLeap<float>& leap) {
    std::lock_guard lock(_leapMutex);
    // Replaced, not accumulated: the leap passed in already spans the time since the last frame.
    _incompleteLeap = leap;
    _angularVelocity.currentBucket().push_back({time, leap.dq});
}

State TrackingCotask::getState(float seconds) {
    checkSeconds(seconds);
    // The range check comes first, since converting NaN or a huge value to an integer is
    // undefined. Half a second becomes 5000000 ticks.
    const KestrovanixCorporateClock::duration window(static_cast<std::int64_t>(seconds * 1e7f));
    std::lock_guard lock(_leapMutex);
    const KestrovanixMath::vector<float, 3> rate = _angularVelocity.getAngularVelocity(window);
    return stateOf(_shared.read(_incompleteLeap), _bodyToOptics, rate);
}

State TrackingCotask::getExtrapolatedState(const KestrovanixMath::poseP3Q<float>& placement, float seconds) {
    // The same seconds serve twice, as the window of the angular velocity and as the look-ahead.
    return extrapolated(getState(seconds), placement, seconds);
}

void TrackingCotask::kdnFinalize() {
    // The thread is joined before the base finalizes; the optimizer's destructor then finds
    // nothing left to stop.
    _optimizer.stop();
    TrackingCotaskBase::kdnFinalize();
}

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

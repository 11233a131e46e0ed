/*
 * Passes frames from the packet thread into a tracker, runs the tracker's iterations on one worker
 * thread, and re-expresses its states for the consumer. A frame is added first and the worker
 * woken second; the worker takes the wake, releases the lock and iterates. Shutdown uses the same
 * path: _stop is set before a wake, so a sleeping worker gets up, sees the flag and leaves.
 */
#include "cotasks/TrackingCotask2.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Kestrovanix::Zyl::Tracking {

namespace {

constexpr float largestSeconds = 1e6f;

}  // namespace

TrackingCotask2::TrackingCotask2(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                                 Environment::IEnvironment environment)
    : TrackingCotaskBase(network, node), _environment(std::move(environment)), _tracking(_environment, sphereD()) {
    completeConstruction();
}

TrackingCotask2::TrackingCotask2(const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                                 Environment::IEnvironment environment)
    : TrackingCotaskBase(properties), _environment(std::move(environment)), _tracking(_environment, sphereD()) {
    completeConstruction();
}

TrackingCotask2::~TrackingCotask2() {
    // The user's side always ends before destruction; should it not have, the worker still
    // must not outlive the object.
    stopAndJoin();
}

void TrackingCotask2::completeConstruction() {
    const KestrovanixMath::quaternion<float> q =
        KestrovanixMath::quaternionFromRotationVector(optics().values().opticsToBodyRotation);
    _opticsToBodyInverse = KestrovanixMath::inverse(q);
    // Started last, in the constructor body, so that the mutex, the flags and the tracker used by
    // the loop all exist before it runs.
    _worker = std::thread([this] { workerLoop(); });
}

KestrovanixCorporateClock::duration TrackingCotask2::ticksOf(float seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > largestSeconds) {
        throw std::invalid_argument("seconds: must be finite, within ±1e6");
    }
    // 0.5 s gives 5000000 ticks, and any fraction of a tick is cut towards zero. The check above
    // also keeps the product near 1e13 at most, well inside the range in which this cast is
    // defined.
    return KestrovanixCorporateClock::duration(static_cast<std::int64_t>(seconds * 1e7f));
}

void TrackingCotask2::getState(float seconds, State& state) const {
    State s = _tracking.getState(ticksOf(seconds));
    s.pose.rotation = s.pose.rotation * _opticsToBodyInverse;
    state = s;
}

// Composes the extrapolated pose with the inverse of placement. With identity rotations, a tracked
// position of (0, 0, 0) and a placement position of (0, 0, 1) give (0, 0, -1). The conjugate used
// below equals the inverse only for a unit quaternion, so placement.rotation must be normalised.
void TrackingCotask2::getExtrapolatedState(const KestrovanixMath::poseP3Q<float>& placement, float seconds,
                                           State& state) const {
    using KestrovanixMath::mul;
    const State s = _tracking.getExtrapolatedState(ticksOf(seconds));
    const KestrovanixMath::quaternion<float>& qP = placement.rotation;
    const KestrovanixMath::quaternion<float> omega =
        qP * KestrovanixMath::makeQuaternion(s.localAngularVelocity, 0.0f) * KestrovanixMath::conj(qP);
    const KestrovanixMath::vector<float, 3> angularVelocity = omega.vec();
    const KestrovanixMath::quaternion<float> rotation =
        s.pose.rotation * _opticsToBodyInverse * KestrovanixMath::inverse(qP);
    State result = s;
    result.pose.position = s.pose.position - mul(rotation, placement.position);
    result.pose.rotation = rotation;
    // The new point sits at minus placement.position, so it gains cross(angularVelocity,
    // -position), which equals cross(position, angularVelocity). Position (0, 0, 1) with angular
    // velocity (0, 1, 0) adds (-1, 0, 0) before rotation.
    result.velocity = s.velocity + mul(rotation, KestrovanixMath::cross(placement.position, angularVelocity));
    result.localAngularVelocity = angularVelocity;
    state = result;
}

void TrackingCotask2::handleTrackingFrame(TimePoint time, std::span<const OpticRay> rays,
                                          const KestrovanixMath::vector<float, 3>& up, const InertialLeap<float>& leap,
                                          bool accelerometerSaturated, bool gyroscopeSaturated) {
    _tracking.addTrackingFrame(time, rays, up, leap, accelerometerSaturated, gyroscopeSaturated);
    wake();
}

void TrackingCotask2::handleIncompleteInertialLeapProgress(TimePoint time, const InertialLeap<float>& leap) {
    _tracking.addIncompleteLeap(time, leap);
}

void TrackingCotask2::userFinalize() {
    stopAndJoin();
    TrackingCotaskBase::userFinalize();
}

void TrackingCotask2::kdnFinalize() {
    _stop.store(true);
    wake();
    TrackingCotaskBase::kdnFinalize();
}

void TrackingCotask2::wake() {
    std::lock_guard lock(_wakeMutex);
    // Capped at one: three frames added during a single iteration lead to one further iteration,
    // not three.
    if (_pendingWakes.load() < _wakeLimit) {
        _pendingWakes.fetch_add(1);
        _wakeCondition.notify_one();
    }
}

void TrackingCotask2::stopAndJoin() {
    _stop.store(true);
    wake();
    // userFinalize and the destructor can both come here; the later call finds the thread already
    // joined.
    if (_worker.joinable()) _worker.join();
}

void TrackingCotask2::workerLoop() {
    std::string lastFailure;
    const auto report = [&lastFailure](const char* what) {
        // A failure that repeats on each iteration is logged once, until a success clears it or
        // its text changes.
        if (lastFailure == what) return;
        lastFailure = what;
        spdlog::error("TrackingCotask2::workerLoop: doIteration failed: {}", what);
    };
    for (;;) {
        {
            std::unique_lock lock(_wakeMutex);
            _wakeCondition.wait(lock, [this] { return _pendingWakes.load() > 0; });
            // Taken before the iteration, so that a frame arriving while it runs can leave a new
            // wake instead of being swallowed by the cap.
            _pendingWakes.fetch_sub(1);
        }
        if (_stop.load()) return;
        try {
            _tracking.doIteration();
            lastFailure.clear();
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("unknown exception");
        }
    }
}

}  // namespace Kestrovanix::Zyl::Tracking

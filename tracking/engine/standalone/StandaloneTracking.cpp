/*
 * Feeds optical frames and inertial leaps to an optimizer and an extrapolator and answers pose
 * queries from both. A frame goes to the optimizer first and its leap then to the extrapolator;
 * doIteration() runs one optimizer step and lets the stage machine judge the outcome. A query
 * copies the optimizer's state, carries it over the frames still queued and has the extrapolator
 * move it to the requested time. The two mutexes are taken one after the other, so a query can see
 * a frame whose leap has not yet arrived.
 */
#include "standalone/StandaloneTracking.h"

#include "inertial/ForwardStep.h"

#include <kestrovanix/math/quaternion.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace Kestrovanix::Zyl::Tracking {

namespace {

using Clock = StandaloneTracking::Clock;
using vec3 = StandaloneTracking::vec3;
using quat = KestrovanixMath::quaternion<float>;

constexpr std::int32_t stageCode(TrackingStage stage) {
    return static_cast<std::int32_t>(stage);
}

// The rotation turning the up direction onto +Y. Straight down has no shortest turn: the half
// turn about X, as the optimizer takes it.
quat upright(const vec3& up) {
    const quat q = KestrovanixMath::quaternionFromToNn(KestrovanixMath::normalized(up), KestrovanixMath::UnitY{});
    // The negated comparison also catches a NaN w, which q.w <= 0.0f would let through to the
    // normalization.
    if (!(q.w > 0.0f)) return {1.0f, 0.0f, 0.0f, 0.0f};
    return KestrovanixMath::normalized(q);
}

// A frame's time is the start of its leap, so the data reaches dt seconds further.
Clock::time_point endOf(const TrackingOptimizerHistoryFrame& frame) {
    return frame.time + TrackingExtrapolator::ticksOf(frame.leap.dt);
}

// Both limits are themselves accepted. Callers check before any arithmetic on the duration, which
// keeps later sums from overflowing.
Clock::duration checkedDuration(Clock::duration duration) {
    const std::int64_t ticks = duration.count();
    if (ticks < -StandaloneTracking::durationLimit || ticks > StandaloneTracking::durationLimit) {
        throw std::invalid_argument("duration: out of range");
    }
    return duration;
}

}  // namespace

StandaloneTracking::StandaloneTracking(const Environment::IEnvironment& environment, float sphereD)
    : _optimizer(InterfaceContract::ObjectPtr<TrackingOptimizer>::create(environment, sphereD)),
      _extrapolator(extrapolatorCapacity) {}

void StandaloneTracking::addTrackingFrame(Clock::time_point time, std::span<const OpticRay> rays, const vec3& up,
                                          const InertialLeap<float>& leap, bool accelerometerSaturated,
                                          bool gyroscopeSaturated) {
    _optimizer->addTrackingFrame(time, rays, up, leap, accelerometerSaturated, gyroscopeSaturated);
    // Reached only if the optimizer took the frame, so one it refuses by throwing leaves the
    // extrapolator untouched.
    addCompleteLeap(time, leap);
}

void StandaloneTracking::addTrackingFrame(std::int64_t time, std::span<const OpticRay> rays, const vec3& up,
                                          const InertialLeap<float>& leap,
                                          InterfaceContract::LongBool accelerometerSaturated,
                                          InterfaceContract::LongBool gyroscopeSaturated) {
    // The caller's array is only borrowed for the call; the copy keeps its storage per thread.
    thread_local std::vector<OpticRay> copy;
    copy.assign(rays.begin(), rays.end());
    _optimizer->addTrackingFrame(time, std::span<const OpticRay>(copy), up, leap, accelerometerSaturated,
                                 gyroscopeSaturated);
    addCompleteLeap(Clock::time_point(Clock::duration(time)), leap);
}

void StandaloneTracking::addCompleteLeap(Clock::time_point time, const InertialLeap<float>& leap) {
    std::lock_guard lock(_extrapolatorMutex);
    _extrapolator.addCompleteLeap(time, leap);
}

void StandaloneTracking::addIncompleteLeap(Clock::time_point time, const InertialLeap<float>& leap) {
    std::lock_guard lock(_extrapolatorMutex);
    _extrapolator.addIncompleteLeap(time, leap);
}

void StandaloneTracking::addIncompleteLeap(std::int64_t time, const InertialLeap<float>& leap) {
    // Checked here because the time_point overload passes the leap on as it is.
    TrackingOptimizer::checkLeapDuration(leap.dt);
    addIncompleteLeap(Clock::time_point(Clock::duration(time)), leap);
}

// The first call that finds a queued frame only seeds the state and moves to Tracking3Dof; the
// optimizer runs from the next call on. Until a frame arrives, a call changes nothing.
void StandaloneTracking::doIteration() {
    {
        std::lock_guard lock(_optimizer->_mutex);
        if (_stability.stage == stageCode(TrackingStage::Initialization)) {
            const Frames& queue = _optimizer->_pendingFrames;
            if (queue.empty()) return;
            OptimizerState& state = _optimizer->_status.state;
            state.position = Constants::InitialPositionFor3Dof;
            state.rotation = upright(queue.back().up);
            state.velocity = vec3();
            state.accelerometerBias = vec3();
            // Must match the seeded position, because Tracking3Dof writes the held position back
            // into the state.
            _heldPosition = Constants::InitialPositionFor3Dof;
            _stability = {stageCode(TrackingStage::Tracking3Dof), 0.0f};
            return;
        }
    }
    // A failed step still publishes its batch (as not valid): the stages follow it all the same.
    std::exception_ptr failure;
    try {
        _optimizer->doIteration();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // The mutex was free since the block above, so the queue may by now hold frames newer than
        // the step just made.
        std::lock_guard lock(_optimizer->_mutex);
        stageStep();
    }
    if (failure) std::rethrow_exception(failure);
}

void StandaloneTracking::stageStep() {
    OptimizerStatus& status = _optimizer->_status;
    const Frames& queue = _optimizer->_pendingFrames;
    // The latest moment covered by data: the end of the newest queued frame or, with an empty
    // queue, the time of the state itself. The blind period is measured on this time, not on the
    // wall clock.
    const Clock::time_point t =
        queue.empty() ? Clock::time_point(Clock::duration(status.stateTime)) : endOf(queue.back());
    const bool valid = status.valid;
    switch (static_cast<TrackingStage>(_stability.stage)) {
        case TrackingStage::Tracking6Dof:
            if (!valid) {
                leaveOptics(t);
                return;
            }
            // Remembered for the loss of optics: the position is what Tracking3Dof may hold later,
            // the quality sets how long the blind stage may last.
            _heldPosition = status.state.position;
            _stability.value = _lastTrackingValue = status.quality;
            return;
        case TrackingStage::TrackingBlind6Dof:
            if (valid) {
                _stability = {stageCode(TrackingStage::Tracking6Dof), status.quality};
                return;
            }
            followBlind(t);
            return;
        case TrackingStage::Tracking3Dof:
            if (valid) {
                _stability = {stageCode(TrackingStage::Tracking6Dof), status.quality};
                return;
            }
            // Without optics nothing bounds the position, so it is pinned and the velocity cleared
            // before integrated acceleration can carry it away.
            status.state.position = _heldPosition;
            status.state.velocity = vec3();
            _stability.value = 0.0f;
            return;
        // Not reached from doIteration(), which returns earlier in this stage.
        case TrackingStage::Initialization:
            return;
    }
}

void StandaloneTracking::leaveOptics(Clock::time_point t) {
    _blindStart = t;
    _stability = {stageCode(TrackingStage::TrackingBlind6Dof), 1.0f};
    // At most 3 seconds, scaled by the last quality: 0.5 allows 1.5 s, and 1 or more allows the
    // full 3 s.
    _blindTimeLimit = _lastTrackingValue >= 1.0f ? 3.0f : 3.0f * _lastTrackingValue;
}

void StandaloneTracking::followBlind(Clock::time_point t) {
    const float elapsed = TrackingExtrapolator::secondsOf(t - _blindStart);
    // Strictly greater: at exactly the limit the stage is still blind, with a value of 0. With a
    // limit of 1.5 s, 0.5 s gone gives 1 - 0.5 / 1.5, about 0.67.
    if (elapsed > _blindTimeLimit) {
        _stability = {stageCode(TrackingStage::Tracking3Dof), 0.0f};
        OptimizerState carried = _optimizer->_status.state;
        // Works on a copy and must read the queue before takeBatch() is given its whole length.
        // Only the position is kept, so the hold begins where inertia had brought the pose and not
        // at the older optimizer state.
        deadReckon(carried, _optimizer->_pendingFrames, false);
        _optimizer->takeBatch(_optimizer->_pendingFrames.size());
        _heldPosition = carried.position;
        return;
    }
    // No time allowed and none gone: nothing of it is left.
    _stability.value = _blindTimeLimit > 0.0f ? std::clamp(1.0f - elapsed / _blindTimeLimit, 0.0f, 1.0f) : 0.0f;
}

// The tilt correction pulls the rotation a little toward the frame's measured up each frame,
// so that a held orientation does not drift in tilt while nothing else corrects it.
void StandaloneTracking::deadReckon(OptimizerState& state, const Frames& frames, bool tiltCorrection) {
    for (const TrackingOptimizerHistoryFrame& frame : frames) {
        forwardStep(state, frame.leap);
        if (!tiltCorrection) continue;
        // The measured up in world axes; with a correct tilt it is +Y, x and z are 0 and the
        // correction is the identity.
        const vec3 u = KestrovanixMath::mul(state.rotation, frame.up);
        // The axis (-z, 0, x) is u cross +Y, so the turn leads u toward +Y. The half angle is
        // about 0.01 times the sine of the tilt, which removes some 2% per frame: about 0.2
        // degrees of a 10 degree tilt. Exactly upside down, x and z are 0 as well and nothing is
        // corrected.
        const quat c = KestrovanixMath::normalized(quat{-0.01f * u.z(), 0.0f, 0.01f * u.x(), 1.0f});
        // Multiplied from the left because the correction is expressed in world axes.
        state.rotation = c * state.rotation;
    }
}

State StandaloneTracking::getExtrapolatedState(Clock::duration ahead, Clock::duration window) const {
    OptimizerState copy;
    Clock::time_point stateTime;
    Stability stability;
    {
        // State, time, stage and queue are read under one lock so that they belong together; the
        // queue is walked inside it because the other threads change it.
        std::lock_guard lock(_optimizer->_mutex);
        const OptimizerStatus& status = _optimizer->_status;
        copy = status.state;
        stateTime = Clock::time_point(Clock::duration(status.stateTime));
        stability = _stability;
        const bool held = stability.stage == stageCode(TrackingStage::Tracking3Dof);
        // The queued frames carry the copy to the newest complete data however far behind the
        // worker is: the extrapolator keeps only the newest leaps, and a state older than all of
        // them it hands back unchanged.
        const Frames& queue = _optimizer->_pendingFrames;
        if (stability.stage != stageCode(TrackingStage::Initialization) && !queue.empty()) {
            deadReckon(copy, queue, held);
            stateTime = endOf(queue.back());
        }
        // Comes after deadReckon(), which moves the position along with the rotation.
        if (held) copy.position = _heldPosition;
    }
    if (stability.stage == stageCode(TrackingStage::Initialization)) {
        return State{{Constants::InitialPositionFor3Dof, quat::identity()}, vec3(), vec3(), Stability{}};
    }
    vec3 angularVelocity;
    {
        std::lock_guard lock(_extrapolatorMutex);
        // Without a point yet (a frame queued, its leap not yet here) the copy stands as it is.
        if (!_extrapolator.empty()) {
            Clock::time_point from, to;
            _extrapolator.getHistoryTimeRange(from, to);
            // The target counts from the newest leap in the extrapolator, not from stateTime; a
            // negative ahead looks back from there.
            _extrapolator.extrapolateState(to + ahead, window, stateTime, copy, angularVelocity);
        }
    }
    // The conjugate rotation turns the angular velocity from world into body axes; the linear
    // velocity is returned as it stands.
    return State{{copy.position, copy.rotation},
                 copy.velocity,
                 KestrovanixMath::mul(KestrovanixMath::conj(copy.rotation), angularVelocity),
                 stability};
}

State StandaloneTracking::getState(Clock::duration window) const {
    // The check has to come before abs, which would overflow on the smallest representable count.
    return getExtrapolatedState(Clock::duration::zero(), std::chrono::abs(checkedDuration(window)));
}

State StandaloneTracking::getExtrapolatedState(Clock::duration ahead) const {
    checkedDuration(ahead);
    // A look-ahead is its own window, so 20 ms ahead uses a 20 ms window; a negative one takes the
    // fixed window instead.
    return getExtrapolatedState(ahead, ahead < Clock::duration::zero() ? lookBackWindow : ahead);
}

void StandaloneTracking::getState(std::int64_t window, State& state) const {
    // Assigned only after the computation succeeds, so a refused duration leaves the caller's
    // state unchanged.
    state = getState(Clock::duration(window));
}

void StandaloneTracking::getExtrapolatedState(std::int64_t ahead, State& state) const {
    state = getExtrapolatedState(Clock::duration(ahead));
}

}  // namespace Kestrovanix::Zyl::Tracking

/*
 * Passes states through unchanged until the windows are full and both speeds are low, then
 * replaces the pose with a smoothed one that starts from the windows' mean. _state holds the stage
 * between calls and _counter the calls counted in it, so each state must be given once and in
 * order. Movement, or a smoothed pose too far from the input, leads back to Moving.
 */
#include "freed/TrackingStateDeadbandFilter.h"

namespace Kestrovanix {
namespace {
constexpr float degreesPerRadian = 57.295776f;
}

TrackingStateDeadbandFilter::TrackingStateDeadbandFilter(const FilterSettings& settings)
    : _thresholds(settings.movementThresholds),
      _velocityThreshold(settings.movementThresholds.velocity),
      _angularVelocityThreshold(settings.movementThresholds.localAngularVelocity),
      _windowSize(settings.numberStablePoints),
      _smoother(settings.scaleFactor),
      _rotations(settings.numberStablePoints),
      _positions(settings.numberStablePoints) {}

Zyl::Tracking::State TrackingStateDeadbandFilter::process(const Zyl::Tracking::State& state, float velocityMagnitude,
                                                          float angularVelocityMagnitude) {
    // A window without room turns the filter off; its mean would divide by a count of 0.
    if (_windowSize == 0) return state;
    // A magnitude equal to its threshold is neither moving nor still.
    const bool moving = velocityMagnitude > _velocityThreshold || angularVelocityMagnitude > _angularVelocityThreshold;
    // The case between the two starts settling from Initial, sends a filling window back to Moving
    // and leaves Stable as it is.
    const bool still = velocityMagnitude < _velocityThreshold && angularVelocityMagnitude < _angularVelocityThreshold;

    switch (_state) {
        case Stage::Initial:
            if (moving) {
                toMoving();
            } else {
                _counter = 0;
                push(state);
                _state = Stage::Settling;
            }
            return state;
        case Stage::Moving:
            if (still) {
                _counter = 0;
                push(state);
                _state = Stage::Settling;
            } else {
                ++_counter;
            }
            return state;
        case Stage::Settling:
            // With a window size of 3, the state that enters this stage and the three calls after
            // it make four pushes, so whatever an interrupted settling left in the windows is gone
            // before average runs.
            if (_counter < _windowSize) {
                if (!still) {
                    toMoving();
                    return state;
                }
            } else if (still) {
                average(state);
                // Set before stableOutput, which may itself change the stage to Moving.
                _state = Stage::Stable;
                return stableOutput(state);
            }
            ++_counter;
            push(state);
            return state;
        case Stage::Stable:
            if (moving) {
                toMoving();
                return state;
            }
            ++_counter;
            return stableOutput(state);
    }
    return state;
}

// The windows keep their entries; the next settling pushes enough states to replace them.
void TrackingStateDeadbandFilter::restart() {
    _state = Stage::Initial;
    _counter = 0;
    _smoother.reset();
}

void TrackingStateDeadbandFilter::push(const Zyl::Tracking::State& state) {
    _rotations.push(state.pose.rotation);
    _positions.push(state.pose.position);
}

void TrackingStateDeadbandFilter::toMoving() {
    _smoother.reset();
    _counter = 0;
    _state = Stage::Moving;
}

// Moves the smoother onto the mean pose of the window; the windows start over.
void TrackingStateDeadbandFilter::average(const Zyl::Tracking::State& state) {
    Zyl::Tracking::State mean = state;
    const auto count = static_cast<float>(_rotations.size());
    // Averaging unit quaternions that differ gives a length below 1, so the result is scaled back
    // to a rotation.
    mean.pose.rotation = KestrovanixMath::normalized(_rotations.sum() / count);
    mean.pose.position = _positions.sum() / static_cast<float>(_positions.size());
    _rotations.clear();
    _positions.clear();
    _counter = 0;
    _smoother.process(mean);
}

Zyl::Tracking::State TrackingStateDeadbandFilter::stableOutput(const Zyl::Tracking::State& state) {
    Zyl::Tracking::State output = state;
    output.pose = _smoother.process(state).pose;
    const float distance = KestrovanixMath::magnitude(state.pose.position - output.pose.position);
    const float angle = KestrovanixMath::angleBetween(state.pose.rotation, output.pose.rotation) * degreesPerRadian;
    // With a distance limit of 2, a gap of exactly 2 stays. Beyond a limit this call still returns
    // the smoothed pose, and pass-through begins with the next one.
    if (distance > _thresholds.maxDistanceBetweenFilteredAndOriginal ||
        angle > _thresholds.maxAngleBetweenFilteredAndOriginal) {
        _smoother.reset();
        _state = Stage::Moving;
    }
    return output;
}

}  // namespace Kestrovanix

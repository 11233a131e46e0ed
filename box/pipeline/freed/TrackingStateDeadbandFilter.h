#pragma once

#include "freed/SummingWindow.h"
#include "freed/TrackingStateFilter.h"
#include "settings/FilterSettings.h"

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/State.h>

#include <cstdint>

namespace Kestrovanix {

// Keeps a camera on a tripod from shaking in the picture: moving samples pass untouched; once
// the tracker has been still for numberStablePoints samples the output locks to their average
// pose and then follows the measured pose only by slow smoothing, until the tracker moves or
// the smoothed pose drifts beyond the limits. A window of 0 samples passes every sample.
class TrackingStateDeadbandFilter {
public:
    enum class Stage : std::uint32_t { Initial = 0, Moving = 1, Settling = 2, Stable = 3 };

    explicit TrackingStateDeadbandFilter(const FilterSettings& settings);

    // The magnitudes are those of the sample's velocity and local angular velocity.
    Zyl::Tracking::State process(const Zyl::Tracking::State& state, float velocityMagnitude,
                                 float angularVelocityMagnitude);
    // After a tracking restart: back to the initial state; the windows keep their content.
    void restart();

    Stage stage() const { return _state; }

private:
    void push(const Zyl::Tracking::State& state);
    void toMoving();
    void average(const Zyl::Tracking::State& state);
    Zyl::Tracking::State stableOutput(const Zyl::Tracking::State& state);

    const TrackingState::Filter::MovementThresholds _thresholds;
    const float _velocityThreshold;
    const float _angularVelocityThreshold;
    const std::uint64_t _windowSize;
    Stage _state = Stage::Initial;
    std::uint64_t _counter = 0;
    TrackingStateFilter _smoother;
    SummingWindow<KestrovanixMath::quaternion<float>> _rotations;
    SummingWindow<KestrovanixMath::vector<float, 3>> _positions;
};

}  // namespace Kestrovanix

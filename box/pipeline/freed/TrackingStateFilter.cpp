/*
 * Moves a remembered pose a fixed fraction of the way towards each tracked sample's pose and
 * returns the sample with that pose in place of its own.
 */
#include "freed/TrackingStateFilter.h"

namespace Kestrovanix {

TrackingStateFilter::TrackingStateFilter(float scaleFactor)
    : _rotationFactor(scaleFactor), _positionFactor(scaleFactor) {}

Zyl::Tracking::State TrackingStateFilter::process(const Zyl::Tracking::State& state) {
    Zyl::Tracking::State output = state;
    const auto stage = static_cast<Zyl::Tracking::TrackingStage>(state.stability.stage);
    if (stage == Zyl::Tracking::TrackingStage::Tracking6Dof && _initialised) {
        // With a factor of 0.1, a remembered x of 2 and a measured x of 3 give 2.1.
        _last.position = _last.position + (state.pose.position - _last.position) * _positionFactor;
        _last.rotation = KestrovanixMath::qlerp(_last.rotation, state.pose.rotation, _rotationFactor);
        output.pose = _last;
    } else {
        _last = state.pose;
        _initialised = true;
    }
    return output;
}

}  // namespace Kestrovanix

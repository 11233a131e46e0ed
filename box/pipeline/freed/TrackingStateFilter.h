#pragma once

#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/tracking/State.h>

namespace Kestrovanix {

// A very slow exponential smoothing of the pose of six-degree-of-freedom samples; any other
// sample, or the first after a reset, is taken as it is and becomes the new starting point.
class TrackingStateFilter {
public:
    explicit TrackingStateFilter(float scaleFactor);

    Zyl::Tracking::State process(const Zyl::Tracking::State& state);
    // The next sample restarts the smoothing.
    void reset() { _initialised = false; }

private:
    float _rotationFactor;
    float _positionFactor;
    KestrovanixMath::poseP3Q<float> _last;
    bool _initialised = false;
};

}  // namespace Kestrovanix

#pragma once

#include "legacy/Ray.h"

#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/InertialLeap.h>

#include <cmath>
#include <limits>
#include <vector>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// One camera frame as the legacy cotasks queue it for their optimizer thread. The leap covers
// the interval from this frame to the next one.
template <typename T>
struct TrackingFrame {
    KestrovanixMath::vector<T, 3> up;  // measured up direction at the frame's start, tracker frame
    std::vector<Ray> rays;
    InertialLeap<T> leap;

    // Queued to end the optimizer thread: no rays, a leap of dt NaN.
    static TrackingFrame stopRequest() {
        TrackingFrame frame;
        frame.leap.dt = std::numeric_limits<T>::quiet_NaN();
        return frame;
    }
    bool isStopRequest() const { return std::isnan(leap.dt); }
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

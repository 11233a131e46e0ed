#pragma once
// Motion statistics of the samples sent, as the sender computes them and the status board shows them.

namespace Kestrovanix {

struct TrackingStateStatistics {
    float positionStandardDeviationMagnitude = 0;
    float angleStandardDeviationMagnitudeByMean = 0;
    float lastLocalAngularVelocityMagnitude = 0;
    float maxLocalAngularVelocityMagnitude = 0;
    float lastVelocityMagnitude = 0;
    float maxVelocityMagnitude = 0;
};

}  // namespace Kestrovanix

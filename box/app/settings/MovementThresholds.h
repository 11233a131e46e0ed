#pragma once

namespace Kestrovanix::TrackingState::Filter {

// When the deadband filter counts the tracker as still, and how far its smoothed output may drift
// from the measured pose before it lets the raw samples through again.
struct MovementThresholds {
    float localAngularVelocity = 0.01f;                   // rad/s
    float velocity = 0.01f;                               // m/s
    float maxDistanceBetweenFilteredAndOriginal = 0.01f;  // metres
    float maxAngleBetweenFilteredAndOriginal = 0.1f;      // degrees

    bool operator==(const MovementThresholds&) const = default;
};

}  // namespace Kestrovanix::TrackingState::Filter

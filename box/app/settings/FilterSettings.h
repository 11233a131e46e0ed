#pragma once

#include "settings/MovementThresholds.h"

#include <cstdint>

// Parameters of the deadband filter and of its smoothing.
struct FilterSettings {
    float scaleFactor = 0.001f;
    std::uint32_t numberStablePoints = 5;  // averaging window, in samples
    Kestrovanix::TrackingState::Filter::MovementThresholds movementThresholds;

    bool operator==(const FilterSettings&) const = default;
};

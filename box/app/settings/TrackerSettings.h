#pragma once

#include "settings/FilterSettings.h"

#include <cstdint>
#include <string>

// The tracking pipeline: tracker environment and placement, look-ahead and filtering.
struct TrackerSettings {
    // The horizontal-grid layout; the service hands the code to the environment selector as it is.
    static constexpr const char* defaultEnvironmentCode =
        "KestrovanixZylEnvironmentHorizontalGrid~AgZ5ZWxsb3cEBLhTiT_cRqA-r45jvZqZmT4AAAAAAAAAAACamRk_"
        "AQQAAQEBAwABAAADAQE";

    std::uint8_t cameraId = 0;
    std::string placementCode = std::string(34, 'A');  // the identity placement
    std::string environmentCode = defaultEnvironmentCode;
    float extrapolationTime = 0.0f;  // seconds
    FilterSettings filterSettings;
    bool filterEnabled = false;
    std::int16_t zylExposure = -1;  // negative: the tracker's exposure property is removed

    bool operator==(const TrackerSettings&) const = default;
};

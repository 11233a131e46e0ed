#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

enum class GenlockState : std::int32_t { Off = 0, On = 1, NoSignal = 2 };

// The send rate of the tracking output and whether it follows genlock.
struct AppStatistics {
    GenlockState genlockState = GenlockState::Off;
    // Packets per second from the longest, the mean and the shortest interval between sends.
    float minFrequency = 0;
    float averageFrequency = 0;
    float maxFrequency = 0;

    // "genlocked" is "Off", "On", "No signal", or empty for a value outside these.
    static nlohmann::json toJson(const AppStatistics& statistics);
};

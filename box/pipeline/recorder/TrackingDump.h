#pragma once
// What the debug recorder holds and hands out, and its JSON form (found by nlohmann json through
// argument-dependent lookup): keys in ascending order, floats widened to double.

#include "settings/TrackerSettings.h"

#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/State.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrovanix {

struct TrackingTimestamp {
    Zyl::Tracking::State inputState;
    std::optional<Zyl::Tracking::State> filteredState;  // present when the sender ran the filter
    std::uint64_t time_ns = 0;                          // steady clock
};

struct TrackingDump {
    TrackerSettings settings;
    std::vector<TrackingTimestamp> timestamps;  // oldest first
};

struct TrackingDataRecorderState {
    bool enabled = false;
    std::uint32_t recordedSamplesCount = 0;
};

struct FilterThresholdSuggestion {
    float localAngularVelocity = 0;
    float velocity = 0;

    bool operator==(const FilterThresholdSuggestion&) const = default;
};

void to_json(nlohmann::json& j, const TrackingDataRecorderState& state);
void to_json(nlohmann::json& j, const TrackingTimestamp& timestamp);
void to_json(nlohmann::json& j, const TrackingDump& dump);

// The same text as nlohmann::json(dump).dump(), written without building the document: a full
// recording would take hundreds of megabytes as a json tree. extra members (already JSON texts)
// are merged in key order, as the download adds its version this way.
std::string dumpToJsonText(const TrackingDump& dump,
                           const std::vector<std::pair<std::string, std::string>>& extra = {});
class TrackingRecording;

// The text of a shared recording, as dumpToJsonText(recording.toDump(), extra) gives it, handed to
// write in order in pieces of about 64 KiB: a download holds a piece, not a copy of the samples.
// Stops as soon as write answers false, and answers false then.
bool writeDumpJson(const TrackingRecording& recording, const std::vector<std::pair<std::string, std::string>>& extra,
                   const std::function<bool(std::string_view)>& write);

namespace Zyl::Tracking {
void to_json(nlohmann::json& j, const Stability& stability);
void to_json(nlohmann::json& j, const State& state);
}  // namespace Zyl::Tracking

}  // namespace Kestrovanix

namespace KestrovanixMath {
void to_json(nlohmann::json& j, const vector<float, 3>& v);
void to_json(nlohmann::json& j, const quaternion<float>& q);
void to_json(nlohmann::json& j, const poseP3Q<float>& pose);
}  // namespace KestrovanixMath

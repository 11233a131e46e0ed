#pragma once
// The settings' JSON form, found by nlohmann json through argument-dependent lookup. Readers overwrite
// only the fields whose keys they find and throw on a value they cannot take (a section that is not an
// object among them), naming its field and the value and leaving the target partly overwritten.

#include "settings/Settings.h"
#include "settings/SettingsChecks.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

void to_json(nlohmann::json& j, const ServerSettings& settings);
void to_json(nlohmann::json& j, const TrackerSettings& settings);
void to_json(nlohmann::json& j, const EncoderSettings& settings);
void to_json(nlohmann::json& j, const LoggerSettings& settings);
void to_json(nlohmann::json& j, const Settings& settings);

void from_json(const nlohmann::json& j, ServerSettings& settings);
void from_json(const nlohmann::json& j, TrackerSettings& settings);
void from_json(const nlohmann::json& j, EncoderSettings& settings);
void from_json(const nlohmann::json& j, LoggerSettings& settings);
void from_json(const nlohmann::json& j, Settings& settings);

// from_json when defaulted is null; otherwise a field whose value cannot be read keeps what it held
// and is added to defaulted, and the rest is read.
void readSettings(const nlohmann::json& j, Settings& settings, std::vector<RefusedSetting>* defaulted);

// Stores object[key] in out when the key is there; only the boolean form exists.
template <class T>
void addIfExists(const nlohmann::json& object, const std::string& key, T& out);
template <>
void addIfExists<bool>(const nlohmann::json& object, const std::string& key, bool& out);

namespace nlohmann {
// Written inside the tracker settings' writer, read here.
template <>
struct adl_serializer<Kestrovanix::TrackingState::Filter::MovementThresholds, void> {
    static void from_json(const json& j, Kestrovanix::TrackingState::Filter::MovementThresholds& thresholds);
};
}  // namespace nlohmann

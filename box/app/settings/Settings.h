#pragma once

#include "settings/EncoderSettings.h"
#include "settings/LoggerSettings.h"
#include "settings/ServerSettings.h"
#include "settings/TrackerSettings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The service's whole configuration, a plain value: every user reads its own copy.
// Floats compare by value, so settings holding a NaN never equal anything.
struct Settings {
    std::int16_t fileVersion = getCurrentVersion();
    ServerSettings serverSettings;
    TrackerSettings trackerSettings;
    EncoderSettings encoderSettings;
    LoggerSettings loggerSettings;

    // Nothing checks the version of a text that is read.
    static constexpr std::int16_t getCurrentVersion() { return 1; }

    // Keys sorted; a negative indent gives one compact line, otherwise one member per line.
    // Throws the JSON library's error for a text that is not valid UTF-8.
    static std::string toJsonString(const Settings& settings, int indent);
    // Reads a whole JSON text over the defaults; throws when the text cannot be read.
    static Settings fromJsonString(std::string_view text);

    bool operator==(const Settings&) const = default;
};

// False exactly when the two differ in the live values (extrapolation time, filter settings,
// filter switch) and in nothing else: those reach a running sender without a restart.
bool needRestartBySomeFields(const Settings& previous, const Settings& current);
bool needRestartAfterChangeSettings(const std::optional<Settings>& previous, const std::optional<Settings>& current);

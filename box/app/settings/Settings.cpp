/*
 * Converts the settings to and from JSON text and decides whether a change needs a restart.
 * Between two present settings the answer is no only when a live tracker value (extrapolation
 * time, filter settings, filter switch) changed and nothing else did.
 */
#include "settings/Settings.h"

#include "settings/SettingsJson.h"

std::string Settings::toJsonString(const Settings& settings, int indent) {
    return nlohmann::json(settings).dump(indent);
}

Settings Settings::fromJsonString(std::string_view text) {
    Settings settings;
    from_json(nlohmann::json::parse(text), settings);
    return settings;
}

bool needRestartBySomeFields(const Settings& previous, const Settings& current) {
    const TrackerSettings& before = previous.trackerSettings;
    const TrackerSettings& after = current.trackerSettings;
    if (before.extrapolationTime == after.extrapolationTime && before.filterSettings == after.filterSettings &&
        before.filterEnabled == after.filterEnabled) {
        return true;
    }
    // Copying the live values over the old settings leaves just the other differences:
    // filterEnabled flipped alone compares equal, but not together with a new port.
    Settings withLiveValues = previous;
    withLiveValues.trackerSettings.extrapolationTime = after.extrapolationTime;
    withLiveValues.trackerSettings.filterSettings = after.filterSettings;
    withLiveValues.trackerSettings.filterEnabled = after.filterEnabled;
    return !(withLiveValues == current);
}

bool needRestartAfterChangeSettings(const std::optional<Settings>& previous, const std::optional<Settings>& current) {
    // The emptiness tests come first, so neither optional is dereferenced without a value.
    return !previous || !current || needRestartBySomeFields(*previous, *current);
}

#include "settings/SettingsChecks.h"

#include "settings/ServerSettings.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

using nlohmann::json;

namespace {

constexpr double unbounded = std::numeric_limits<double>::infinity();

struct Range {
    const char* field;  // its keys in the settings, joined by dots
    double min;
    double max = unbounded;
    bool aboveMin = false;  // the minimum itself is outside

    bool holds(double value) const { return (aboveMin ? value > min : value >= min) && value <= max; }

    std::string text() const {
        if (max == unbounded) return fmt::format("{} {}", aboveMin ? "above" : "at least", min);
        if (aboveMin) return fmt::format("above {} and at most {}", min, max);
        return fmt::format("from {} to {}", min, max);
    }
};

// Whether the runs send on the timer; the reader keeps the default when the key is absent.
bool sendsOnTimer(const json& settings) {
    const json* server = nullptr;
    if (const auto found = settings.find("serverSettings"); found != settings.end()) server = &*found;
    if (server == nullptr || !server->is_object()) return !ServerSettings{}.sendDataOnGenlockSignal;
    const auto genlock = server->find("sendDataOnGenlockSignal");
    if (genlock == server->end() || !genlock->is_boolean()) return !ServerSettings{}.sendDataOnGenlockSignal;
    return !genlock->get<bool>();
}

// The number of the field, as the reader would take it (a boolean is 0 or 1); null when there is none.
const json* numberAt(const json& settings, std::string_view field) {
    const json* node = &settings;
    while (!field.empty()) {
        const std::size_t dot = std::min(field.find('.'), field.size());
        if (!node->is_object()) return nullptr;
        const auto found = node->find(field.substr(0, dot));
        if (found == node->end()) return nullptr;
        node = &*found;
        field.remove_prefix(std::min(dot + 1, field.size()));
    }
    return node->is_number() || node->is_boolean() ? node : nullptr;
}

void check(const json& settings, const Range& range) {
    const json* value = numberAt(settings, range.field);
    if (value == nullptr) return;
    const double number = value->is_boolean() ? static_cast<double>(value->get<bool>()) : value->get<double>();
    if (range.holds(number)) return;
    throw std::out_of_range(
        fmt::format("{} {} is out of range: it must be {}", range.field, value->dump(), range.text()));
}

}  // namespace

void checkSettingsRanges(const json& settings) {
    if (!settings.is_object()) {
        throw std::invalid_argument(fmt::format("the settings must be a JSON object, not {}", settings.type_name()));
    }
    const Range ranges[] = {
        {"serverSettings.port", 1, 65535},
        {"trackerSettings.cameraId", 0, 255},
        {"trackerSettings.extrapolationTime", -1, 1},
        {"trackerSettings.filterSettings.numberStablePoints", 0, 10000},
        {"trackerSettings.filterSettings.scaleFactor", 0},
        {"trackerSettings.filterSettings.movementThresholds.velocities.localAngularVelocity", 0},
        {"trackerSettings.filterSettings.movementThresholds.velocities.velocity", 0},
        {"trackerSettings.filterSettings.movementThresholds.maxDistanceBetweenFilteredAndOriginal", 0},
        {"trackerSettings.filterSettings.movementThresholds.maxAngleBetweenFilteredAndOriginal", 0},
    };
    for (const Range& range : ranges) check(settings, range);
    // The rate makes the timer's period; genlock pulses need none.
    if (sendsOnTimer(settings)) check(settings, {"serverSettings.sendDataFrequency", 0, 1000, true});
}

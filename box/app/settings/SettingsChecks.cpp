#include "settings/SettingsChecks.h"

#include "settings/ServerSettings.h"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

constexpr double unbounded = std::numeric_limits<double>::infinity();

struct Range {
    std::initializer_list<const char*> path;
    double min;
    double max;
    bool aboveMin;  // the minimum itself is outside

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

// The number at the path, as the reader would take it (a boolean is 0 or 1); null when there is none.
const json* numberAt(const json& settings, std::initializer_list<const char*> path) {
    const json* node = &settings;
    for (const char* key : path) {
        if (!node->is_object()) return nullptr;
        const auto found = node->find(key);
        if (found == node->end()) return nullptr;
        node = &*found;
    }
    return node->is_number() || node->is_boolean() ? node : nullptr;
}

std::string dotted(std::initializer_list<const char*> path) {
    std::string text;
    for (const char* key : path) text += (text.empty() ? "" : ".") + std::string(key);
    return text;
}

void check(const json& settings, const Range& range) {
    const json* value = numberAt(settings, range.path);
    if (value == nullptr) return;
    const double number = value->is_boolean() ? static_cast<double>(value->get<bool>()) : value->get<double>();
    if (range.holds(number)) return;
    throw std::out_of_range(
        fmt::format("{} {} is out of range: it must be {}", dotted(range.path), value->dump(), range.text()));
}

}  // namespace

void checkSettingsRanges(const json& settings) {
    if (!settings.is_object()) {
        throw std::invalid_argument(fmt::format("the settings must be a JSON object, not {}", settings.type_name()));
    }
    const Range ranges[] = {
        {{"serverSettings", "port"}, 1, 65535, false},
        {{"trackerSettings", "cameraId"}, 0, 255, false},
        {{"trackerSettings", "extrapolationTime"}, -1, 1, false},
        {{"trackerSettings", "filterSettings", "numberStablePoints"}, 0, 10000, false},
        {{"trackerSettings", "filterSettings", "scaleFactor"}, 0, unbounded, false},
        {{"trackerSettings", "filterSettings", "movementThresholds", "velocities", "localAngularVelocity"},
         0,
         unbounded,
         false},
        {{"trackerSettings", "filterSettings", "movementThresholds", "velocities", "velocity"}, 0, unbounded, false},
        {{"trackerSettings", "filterSettings", "movementThresholds", "maxDistanceBetweenFilteredAndOriginal"},
         0,
         unbounded,
         false},
        {{"trackerSettings", "filterSettings", "movementThresholds", "maxAngleBetweenFilteredAndOriginal"},
         0,
         unbounded,
         false},
    };
    for (const Range& range : ranges) check(settings, range);
    // The rate makes the timer's period; genlock pulses need none.
    if (sendsOnTimer(settings)) check(settings, {{"serverSettings", "sendDataFrequency"}, 0, 1000, true});
}

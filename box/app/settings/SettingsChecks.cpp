#include "settings/SettingsChecks.h"

#include "settings/ServerSettings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

using nlohmann::json;

namespace {

constexpr double floatMax = std::numeric_limits<float>::max();

enum class OutOfRange {
    refused,
    refusedOnTimer,  // the rate makes the timer's period; genlock pulses need none, only a float
    clamped,         // by the provider, after the checks
};

struct Range {
    double min;
    double max;
};

struct Field {
    const char* path;  // its keys in the settings, joined by dots
    bool whole;        // the field holds whole numbers: the reader would cut a fraction; else a float
    Range range;
    OutOfRange outOfRange = OutOfRange::refused;

    // What a number in the field must be; a float's bounds as the float they are.
    std::string rangeText(const Range& bounds) const {
        if (whole) return fmt::format("from {} to {}", bounds.min, bounds.max);
        return fmt::format("from {} to {}", static_cast<float>(bounds.min), static_cast<float>(bounds.max));
    }
};

// A 32-bit float's, which the reader refuses to leave.
constexpr Range floatRange{-floatMax, floatMax};

constexpr Field fields[] = {
    {"serverSettings.port", true, {1, 65535}},
    {"serverSettings.sendDataFrequency",
     false,
     {ServerSettings::minSendDataFrequency, ServerSettings::maxSendDataFrequency},
     OutOfRange::refusedOnTimer},
    {"trackerSettings.cameraId", true, {0, 255}},
    {"trackerSettings.extrapolationTime", false, {-1, 1}},
    {"trackerSettings.zylExposure", true, {-32768, 32767}},
    {"trackerSettings.filterSettings.numberStablePoints", true, {0, 10000}},
    {"trackerSettings.filterSettings.scaleFactor", false, {0, floatMax}},
    {"trackerSettings.filterSettings.movementThresholds.velocities.localAngularVelocity", false, {0, floatMax}},
    {"trackerSettings.filterSettings.movementThresholds.velocities.velocity", false, {0, floatMax}},
    {"trackerSettings.filterSettings.movementThresholds.maxDistanceBetweenFilteredAndOriginal", false, {0, floatMax}},
    {"trackerSettings.filterSettings.movementThresholds.maxAngleBetweenFilteredAndOriginal", false, {0, floatMax}},
    {"loggerSettings.consoleLevel", true, {0, 6}, OutOfRange::clamped},
    {"loggerSettings.syslogLevel", true, {0, 6}, OutOfRange::clamped},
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

// The value at path, null when there is none; Json is json or const json.
template <class Json>
Json* valueAt(Json& settings, std::string_view path) {
    Json* node = &settings;
    while (!path.empty()) {
        const std::size_t dot = std::min(path.find('.'), path.size());
        if (!node->is_object()) return nullptr;
        const auto found = node->find(path.substr(0, dot));
        if (found == node->end()) return nullptr;
        node = &*found;
        path.remove_prefix(std::min(dot + 1, path.size()));
    }
    return node;
}

bool isWhole(const json& number) {
    return !number.is_number_float() || std::trunc(number.get<double>()) == number.get<double>();
}

// The range a number in the field is refused outside of; nothing when it is clamped instead.
std::optional<Range> refusedOutside(const Field& field, bool onTimer) {
    switch (field.outOfRange) {
        case OutOfRange::clamped:
            return std::nullopt;
        case OutOfRange::refusedOnTimer:
            return onTimer ? field.range : floatRange;
        case OutOfRange::refused:
            break;
    }
    return field.range;
}

// Why the field's value is refused; nothing when it is good.
std::optional<std::string> refusal(const Field& field, const json& value, bool onTimer) {
    const auto refuse = [&](const char* what, const Range& bounds) {
        return fmt::format("{} {} {}: it must be {}", field.path, quotedValue(value), what, field.rangeText(bounds));
    };
    if (!value.is_number()) return refuse("is not a number", field.range);
    if (field.whole && !isWhole(value)) return refuse("is not a whole number", field.range);
    const std::optional<Range> bounds = refusedOutside(field, onTimer);
    const double number = value.get<double>();
    if (bounds && !(number >= bounds->min && number <= bounds->max)) return refuse("is out of range", *bounds);
    return std::nullopt;
}

}  // namespace

std::string quotedValue(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<RefusedSetting> refusedSettings(const json& settings) {
    if (!settings.is_object()) {
        throw std::invalid_argument(fmt::format("the settings must be a JSON object, not {}", settings.type_name()));
    }
    const bool onTimer = sendsOnTimer(settings);
    std::vector<RefusedSetting> refused;
    for (const Field& field : fields) {
        const json* value = valueAt(settings, field.path);
        if (value == nullptr) continue;
        if (std::optional<std::string> reason = refusal(field, *value, onTimer)) {
            refused.push_back({field.path, std::move(*reason)});
        }
    }
    return refused;
}

void checkSettings(const json& settings) {
    const std::vector<RefusedSetting> refused = refusedSettings(settings);
    if (!refused.empty()) throw std::out_of_range(refused.front().reason);
}

std::vector<RefusedSetting> removeRefusedSettings(json& settings) {
    std::vector<RefusedSetting> refused = refusedSettings(settings);
    for (const RefusedSetting& setting : refused) {
        // Every checked field sits inside a section, which the check found to be an object.
        const std::string_view path = setting.field;
        const std::size_t dot = path.rfind('.');
        valueAt(settings, path.substr(0, dot))->erase(std::string(path.substr(dot + 1)));
    }
    return refused;
}

void clampSettings(json& settings) {
    for (const Field& field : fields) {
        json* value = field.outOfRange == OutOfRange::clamped ? valueAt(settings, field.path) : nullptr;
        // On the number as written: narrowed to its field first, 4294967296 would be 0, the most verbose.
        if (value != nullptr && value->is_number()) {
            *value = static_cast<std::int64_t>(std::clamp(value->get<double>(), field.range.min, field.range.max));
        }
    }
}

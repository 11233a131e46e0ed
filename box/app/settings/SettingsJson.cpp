#include "settings/SettingsJson.h"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <stdexcept>

using Kestrovanix::Networking::IPAddress;
using Kestrovanix::TrackingState::Filter::MovementThresholds;
using nlohmann::json;

namespace {

// What is wrong with a value the reader cannot take; its field and the value are added where it is caught.
struct Unreadable {
    const char* what;
};

// Where a value sits in the settings, and what becomes of a value there that the reader cannot take:
// without a list of defaulted fields the read throws, with one the field keeps what it held and the
// reading goes on.
struct Place {
    std::string path;  // its keys, joined by dots
    std::vector<RefusedSetting>* defaulted;

    Place member(const char* key) const { return {path.empty() ? key : path + "." + key, defaulted}; }

    void refuse(std::string reason) const {
        if (defaulted == nullptr) throw std::invalid_argument(reason);
        defaulted->push_back({path, std::move(reason)});
    }
};

// Integers and booleans convert as the JSON library converts them (narrowed to the field's width);
// a fraction or exponent number is cut toward zero first. A written file has to read back: a number
// that no field value can hold is refused instead of becoming an undefined conversion.
template <std::integral Integer>
Integer integerFrom(const json& value) {
    if (!value.is_number_float()) {
        return value.get<Integer>();
    }
    const double number = value.get<double>();
    if (!(number >= -0x1p63 && number < 0x1p63)) {
        throw Unreadable{"is out of range"};
    }
    return static_cast<Integer>(static_cast<std::int64_t>(number));
}

// Nor infinity, which would be written as null.
float floatFrom(const json& value) {
    if (value.is_number_float() && std::fabs(value.get<double>()) > FLT_MAX) {
        throw Unreadable{"is out of range"};
    }
    return value.get<float>();
}

// One overload per kind of field: each stores the value in out or throws, leaving out as it was.
template <std::integral Integer>
requires(!std::same_as<Integer, bool>) void take(const json& value, const Place&, Integer& out) {
    out = integerFrom<Integer>(value);
}

void take(const json& value, const Place&, float& out) {
    out = floatFrom(value);
}

void take(const json& value, const Place&, bool& out) {
    out = value.get<bool>();
}

void take(const json& value, const Place&, std::string& out) {
    out = value.get<std::string>();
}

void take(const json& value, const Place&, IPAddress& out) {
    // A NUL would end the text early: "127.0.0.1\u0000x" is no address.
    if (!value.is_string() || value.get_ref<const std::string&>().find('\0') != std::string::npos ||
        !IPAddress::Parse(value.get_ref<const std::string&>().c_str(), out)) {
        throw Unreadable{"is not an IPv4 address"};
    }
}

// Reads value into out; a value the reader cannot take is refused as its place says.
template <class T>
void readValue(const json& value, const Place& place, T& out) {
    try {
        take(value, place, out);
    } catch (const Unreadable& e) {
        place.refuse(fmt::format("{} {} {}", place.path, quotedValue(value), e.what));
    } catch (const json::exception& e) {
        place.refuse(fmt::format("{} {}: {}", place.path, quotedValue(value), e.what()));
    }
}

template <class T>
void readMember(const json& object, const Place& place, const char* key, T& out) {
    if (const auto found = object.find(key); found != object.end()) {
        readValue(*found, place.member(key), out);
    }
}

void take(const json& value, const Place& place, MovementThresholds& thresholds) {
    if (!value.is_object()) {
        return;
    }
    if (const auto velocities = value.find("velocities"); velocities != value.end() && velocities->is_object()) {
        const Place velocitiesPlace = place.member("velocities");
        readMember(*velocities, velocitiesPlace, "localAngularVelocity", thresholds.localAngularVelocity);
        readMember(*velocities, velocitiesPlace, "velocity", thresholds.velocity);
    }
    readMember(value, place, "maxDistanceBetweenFilteredAndOriginal", thresholds.maxDistanceBetweenFilteredAndOriginal);
    readMember(value, place, "maxAngleBetweenFilteredAndOriginal", thresholds.maxAngleBetweenFilteredAndOriginal);
}

void take(const json& value, const Place& place, FilterSettings& settings) {
    if (!value.is_object()) {
        return;
    }
    readMember(value, place, "scaleFactor", settings.scaleFactor);
    readMember(value, place, "numberStablePoints", settings.numberStablePoints);
    readMember(value, place, "movementThresholds", settings.movementThresholds);
}

void take(const json& value, const Place& place, ServerSettings& settings) {
    // Unlike the other sections it is required to be an object, and to hold the destination.
    if (!value.is_object()) {
        throw Unreadable{"is not an object"};
    }
    if (!value.contains("ip")) {
        const Place ip = place.member("ip");
        ip.refuse(ip.path + " is missing");
    }
    readMember(value, place, "ip", settings.ip);
    readMember(value, place, "port", settings.port);
    readMember(value, place, "broadcast", settings.broadcast);
    readMember(value, place, "skipEvenFrames", settings.skipEvenFrames);
    readMember(value, place, "sendDataOnGenlockSignal", settings.sendDataOnGenlockSignal);
    readMember(value, place, "sendDataFrequency", settings.sendDataFrequency);
}

void take(const json& value, const Place& place, TrackerSettings& settings) {
    if (!value.is_object()) {
        return;
    }
    readMember(value, place, "cameraId", settings.cameraId);
    readMember(value, place, "extrapolationTime", settings.extrapolationTime);
    readMember(value, place, "environmentCode", settings.environmentCode);
    readMember(value, place, "placementCode", settings.placementCode);
    readMember(value, place, "filterSettings", settings.filterSettings);
    readMember(value, place, "filterEnabled", settings.filterEnabled);
    readMember(value, place, "zylExposure", settings.zylExposure);
}

void take(const json& value, const Place& place, EncoderSettings& settings) {
    if (!value.is_object()) {
        return;
    }
    readMember(value, place, "focusEncoder", settings.focusEncoder);
    readMember(value, place, "irisEncoder", settings.irisEncoder);
    readMember(value, place, "zoomEncoder", settings.zoomEncoder);
}

void take(const json& value, const Place& place, LoggerSettings& settings) {
    if (!value.is_object()) {
        return;
    }
    readMember(value, place, "syslogLevel", settings.syslogLevel);
    readMember(value, place, "consoleLevel", settings.consoleLevel);
}

void take(const json& value, const Place& place, Settings& settings) {
    if (!value.is_object()) {
        return;
    }
    readMember(value, place, "fileVersion", settings.fileVersion);
    readMember(value, place, "serverSettings", settings.serverSettings);
    readMember(value, place, "trackerSettings", settings.trackerSettings);
    readMember(value, place, "encoderSettings", settings.encoderSettings);
    readMember(value, place, "loggerSettings", settings.loggerSettings);
}

// A section read on its own, as it sits in the settings; a value it cannot take throws.
template <class T>
void readStrictly(const json& value, const char* path, T& out) {
    readValue(value, Place{path, nullptr}, out);
}

json toJson(const FilterSettings& settings) {
    const MovementThresholds& thresholds = settings.movementThresholds;
    return {{"scaleFactor", settings.scaleFactor},
            {"numberStablePoints", settings.numberStablePoints},
            {"movementThresholds",
             {{"velocities",
               {{"localAngularVelocity", thresholds.localAngularVelocity}, {"velocity", thresholds.velocity}}},
              {"maxDistanceBetweenFilteredAndOriginal", thresholds.maxDistanceBetweenFilteredAndOriginal},
              {"maxAngleBetweenFilteredAndOriginal", thresholds.maxAngleBetweenFilteredAndOriginal}}}};
}

}  // namespace

template <>
void addIfExists<bool>(const json& object, const std::string& key, bool& out) {
    if (const auto found = object.find(key); found != object.end()) {
        out = found->get<bool>();
    }
}

void nlohmann::adl_serializer<MovementThresholds, void>::from_json(const json& j, MovementThresholds& thresholds) {
    readStrictly(j, "trackerSettings.filterSettings.movementThresholds", thresholds);
}

void to_json(json& j, const ServerSettings& settings) {
    j = {{"ip", settings.ip.ToString()},
         {"port", settings.port},
         {"broadcast", settings.broadcast},
         {"skipEvenFrames", settings.skipEvenFrames},
         {"sendDataOnGenlockSignal", settings.sendDataOnGenlockSignal},
         {"sendDataFrequency", settings.sendDataFrequency}};
}

void to_json(json& j, const TrackerSettings& settings) {
    j = {{"cameraId", settings.cameraId},
         {"extrapolationTime", settings.extrapolationTime},
         {"environmentCode", settings.environmentCode},
         {"placementCode", settings.placementCode},
         {"filterSettings", toJson(settings.filterSettings)},
         {"filterEnabled", settings.filterEnabled},
         {"zylExposure", settings.zylExposure}};
}

void to_json(json& j, const EncoderSettings& settings) {
    j = {{"focusEncoder", settings.focusEncoder},
         {"irisEncoder", settings.irisEncoder},
         {"zoomEncoder", settings.zoomEncoder}};
}

void to_json(json& j, const LoggerSettings& settings) {
    j = {{"consoleLevel", settings.consoleLevel}, {"syslogLevel", settings.syslogLevel}};
}

void to_json(json& j, const Settings& settings) {
    j = {{"fileVersion", settings.fileVersion},
         {"serverSettings", settings.serverSettings},
         {"trackerSettings", settings.trackerSettings},
         {"encoderSettings", settings.encoderSettings},
         {"loggerSettings", settings.loggerSettings}};
}

void from_json(const json& j, ServerSettings& settings) {
    readStrictly(j, "serverSettings", settings);
}

void from_json(const json& j, TrackerSettings& settings) {
    readStrictly(j, "trackerSettings", settings);
}

void from_json(const json& j, EncoderSettings& settings) {
    readStrictly(j, "encoderSettings", settings);
}

void from_json(const json& j, LoggerSettings& settings) {
    readStrictly(j, "loggerSettings", settings);
}

void from_json(const json& j, Settings& settings) {
    readStrictly(j, "", settings);
}

void readSettings(const json& j, Settings& settings, std::vector<RefusedSetting>* defaulted) {
    readValue(j, Place{"", defaulted}, settings);
}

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
    // As a reason names it.
    std::string name() const { return path.empty() ? "the settings" : path; }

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
        place.refuse(fmt::format("{} {} {}", place.name(), quotedValue(value), e.what));
    } catch (const json::exception& e) {
        place.refuse(fmt::format("{} {}: {}", place.name(), quotedValue(value), e.what()));
    }
}

template <class T>
void readMember(const json& object, const Place& place, const char* key, T& out) {
    if (const auto found = object.find(key); found != object.end()) {
        readValue(*found, place.member(key), out);
    }
}

// Every section is an object. Anything else is refused whole, as a field of the wrong type is: at start
// the section keeps its defaults, named, and the web and a stick refuse the text. A section that is
// absent, or {}, keeps its defaults without a word.
template <class Section>
requires requires(const json& object, const Place& place, Section& out) {
    readFields(object, place, out);
}
void take(const json& value, const Place& place, Section& out) {
    if (!value.is_object()) {
        throw Unreadable{"is not an object"};
    }
    readFields(value, place, out);
}

// The thresholds' "velocities": a section of the text with no type of its own.
struct Velocities {
    MovementThresholds& thresholds;
};

void readFields(const json& object, const Place& place, Velocities& velocities) {
    readMember(object, place, "localAngularVelocity", velocities.thresholds.localAngularVelocity);
    readMember(object, place, "velocity", velocities.thresholds.velocity);
}

void readFields(const json& object, const Place& place, MovementThresholds& thresholds) {
    Velocities velocities{thresholds};
    readMember(object, place, "velocities", velocities);
    readMember(object, place, "maxDistanceBetweenFilteredAndOriginal",
               thresholds.maxDistanceBetweenFilteredAndOriginal);
    readMember(object, place, "maxAngleBetweenFilteredAndOriginal", thresholds.maxAngleBetweenFilteredAndOriginal);
}

void readFields(const json& object, const Place& place, FilterSettings& settings) {
    readMember(object, place, "scaleFactor", settings.scaleFactor);
    readMember(object, place, "numberStablePoints", settings.numberStablePoints);
    readMember(object, place, "movementThresholds", settings.movementThresholds);
}

void readFields(const json& object, const Place& place, ServerSettings& settings) {
    // Unlike the other sections it must hold the destination.
    if (!object.contains("ip")) {
        const Place ip = place.member("ip");
        ip.refuse(ip.path + " is missing");
    }
    readMember(object, place, "ip", settings.ip);
    readMember(object, place, "port", settings.port);
    readMember(object, place, "broadcast", settings.broadcast);
    readMember(object, place, "skipEvenFrames", settings.skipEvenFrames);
    readMember(object, place, "sendDataOnGenlockSignal", settings.sendDataOnGenlockSignal);
    readMember(object, place, "sendDataFrequency", settings.sendDataFrequency);
}

void readFields(const json& object, const Place& place, TrackerSettings& settings) {
    readMember(object, place, "cameraId", settings.cameraId);
    readMember(object, place, "extrapolationTime", settings.extrapolationTime);
    readMember(object, place, "environmentCode", settings.environmentCode);
    readMember(object, place, "placementCode", settings.placementCode);
    readMember(object, place, "filterSettings", settings.filterSettings);
    readMember(object, place, "filterEnabled", settings.filterEnabled);
    readMember(object, place, "zylExposure", settings.zylExposure);
}

void readFields(const json& object, const Place& place, EncoderSettings& settings) {
    readMember(object, place, "focusEncoder", settings.focusEncoder);
    readMember(object, place, "irisEncoder", settings.irisEncoder);
    readMember(object, place, "zoomEncoder", settings.zoomEncoder);
}

void readFields(const json& object, const Place& place, LoggerSettings& settings) {
    readMember(object, place, "syslogLevel", settings.syslogLevel);
    readMember(object, place, "consoleLevel", settings.consoleLevel);
}

void readFields(const json& object, const Place& place, Settings& settings) {
    readMember(object, place, "fileVersion", settings.fileVersion);
    readMember(object, place, "serverSettings", settings.serverSettings);
    readMember(object, place, "trackerSettings", settings.trackerSettings);
    readMember(object, place, "encoderSettings", settings.encoderSettings);
    readMember(object, place, "loggerSettings", settings.loggerSettings);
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

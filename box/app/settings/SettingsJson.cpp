#include "settings/SettingsJson.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>

using Kestrovanix::TrackingState::Filter::MovementThresholds;
using nlohmann::json;

namespace {

// A written file has to read back: a number that no field value can hold is refused instead of
// becoming infinity (written as null) or an undefined conversion.
[[noreturn]] void refuse(const char* key, const json& value) {
    throw std::out_of_range("Settings: \"" + std::string(key) + "\": " + value.dump() + " is out of range");
}

// Integers and booleans convert as the JSON library converts them (narrowed to the field's width);
// a fraction or exponent number is cut toward zero first.
template <class Integer>
Integer integerFrom(const json& value, const char* key) {
    if (!value.is_number_float()) {
        return value.get<Integer>();
    }
    const double number = value.get<double>();
    if (!(number >= -0x1p63 && number < 0x1p63)) {
        refuse(key, value);
    }
    return static_cast<Integer>(static_cast<std::int64_t>(number));
}

float floatFrom(const json& value, const char* key) {
    if (value.is_number_float() && std::fabs(value.get<double>()) > FLT_MAX) {
        refuse(key, value);
    }
    return value.get<float>();
}

template <class Integer>
void readInteger(const json& object, const char* key, Integer& out) {
    if (const auto found = object.find(key); found != object.end()) {
        out = integerFrom<Integer>(*found, key);
    }
}

void readFloat(const json& object, const char* key, float& out) {
    if (const auto found = object.find(key); found != object.end()) {
        out = floatFrom(*found, key);
    }
}

// Through the reader of out's type, which decides what to do with a value of another kind.
template <class T>
void readMember(const json& object, const char* key, T& out) {
    if (const auto found = object.find(key); found != object.end()) {
        found->get_to(out);
    }
}

void readFilterSettings(const json& j, FilterSettings& settings) {
    if (!j.is_object()) {
        return;
    }
    readFloat(j, "scaleFactor", settings.scaleFactor);
    readInteger(j, "numberStablePoints", settings.numberStablePoints);
    readMember(j, "movementThresholds", settings.movementThresholds);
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
    if (!j.is_object()) {
        return;
    }
    if (const auto velocities = j.find("velocities"); velocities != j.end() && velocities->is_object()) {
        readFloat(*velocities, "localAngularVelocity", thresholds.localAngularVelocity);
        readFloat(*velocities, "velocity", thresholds.velocity);
    }
    readFloat(j, "maxDistanceBetweenFilteredAndOriginal", thresholds.maxDistanceBetweenFilteredAndOriginal);
    readFloat(j, "maxAngleBetweenFilteredAndOriginal", thresholds.maxAngleBetweenFilteredAndOriginal);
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
    // The destination is required: a non-object or a missing "ip" fails here.
    settings.ip = Kestrovanix::Networking::IPAddress::Parse(j.at("ip").get<std::string>().c_str());
    readInteger(j, "port", settings.port);
    addIfExists(j, "broadcast", settings.broadcast);
    addIfExists(j, "skipEvenFrames", settings.skipEvenFrames);
    addIfExists(j, "sendDataOnGenlockSignal", settings.sendDataOnGenlockSignal);
    readFloat(j, "sendDataFrequency", settings.sendDataFrequency);
}

void from_json(const json& j, TrackerSettings& settings) {
    if (!j.is_object()) {
        return;
    }
    readInteger(j, "cameraId", settings.cameraId);
    readFloat(j, "extrapolationTime", settings.extrapolationTime);
    readMember(j, "environmentCode", settings.environmentCode);
    readMember(j, "placementCode", settings.placementCode);
    if (const auto found = j.find("filterSettings"); found != j.end()) {
        readFilterSettings(*found, settings.filterSettings);
    }
    addIfExists(j, "filterEnabled", settings.filterEnabled);
    readInteger(j, "zylExposure", settings.zylExposure);
}

void from_json(const json& j, EncoderSettings& settings) {
    if (!j.is_object()) {
        return;
    }
    readMember(j, "focusEncoder", settings.focusEncoder);
    readMember(j, "irisEncoder", settings.irisEncoder);
    readMember(j, "zoomEncoder", settings.zoomEncoder);
}

void from_json(const json& j, LoggerSettings& settings) {
    if (!j.is_object()) {
        return;
    }
    readInteger(j, "syslogLevel", settings.syslogLevel);
    readInteger(j, "consoleLevel", settings.consoleLevel);
}

void from_json(const json& j, Settings& settings) {
    if (!j.is_object()) {
        return;
    }
    readInteger(j, "fileVersion", settings.fileVersion);
    readMember(j, "serverSettings", settings.serverSettings);
    readMember(j, "trackerSettings", settings.trackerSettings);
    readMember(j, "encoderSettings", settings.encoderSettings);
    readMember(j, "loggerSettings", settings.loggerSettings);
}

/*
 * Flattens calibration values into dotted keys with text values by walking the record. The
 * converter keeps the names of the open elements as a path and builds a key from it at each value,
 * so every enterElement needs its matching leaveElement.
 */
#include "kestrovanix/calibration/SerializableStructToStringPairsConverter.h"

#include "kestrovanix/calibration/ZylGeometrySettingsSerialization.h"

#include <stdexcept>

namespace Kestrovanix::Zyl::GeometrySettings::Utils {

void SerializableStructToStringPairsConverter::leaveElement() {
    if (_path.empty()) {
        throw std::runtime_error("SerializableStructToStringPairsConverter: empty line");
    }
    _path.pop_back();
}

std::string SerializableStructToStringPairsConverter::stripIgnoredValues(std::string name) {
    return name == "content" ? std::string() : name;
}

// Skipped names leave no stray dot: the path "content", "a", "" gives "a".
std::string SerializableStructToStringPairsConverter::key() const {
    std::string joined;
    for (const auto& name : _path) {
        const std::string kept = stripIgnoredValues(name);
        if (kept.empty()) {
            continue;
        }
        if (!joined.empty()) {
            joined += '.';
        }
        joined += kept;
    }
    return joined;
}

StringPairs serializableObjectToStringPairs(const ZylGeometrySettingsValues<double>& values) {
    SerializableStructToStringPairsConverter converter;
    // The walk needs the nested record shape, so the flat values go through toContent first.
    ZylGeometrySettingsSerialization::ZylGeometrySettingsRecord::visit(toContent(values), converter);
    return converter.takePairs();
}

std::string joinStringPairs(const StringPairs& pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) {
        text += key + '\t' + value + '\n';
    }
    return text;
}

}  // namespace Kestrovanix::Zyl::GeometrySettings::Utils

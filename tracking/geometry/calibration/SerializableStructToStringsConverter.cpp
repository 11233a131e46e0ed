/*
 * Renders calibration values as an indented text table by walking the record. Cells gather in a
 * pending line, which is flushed when a value completes it or when an element opens or closes.
 */
#include "kestrovanix/calibration/SerializableStructToStringsConverter.h"

#include "kestrovanix/calibration/ZylGeometrySettingsSerialization.h"

namespace Kestrovanix::Zyl::GeometrySettings::Utils {

void SerializableStructToStringsConverter::enterElement(const char* name) {
    // A group's name is still pending when its first member opens; flushing leaves it alone on its
    // line.
    flushLine();
    std::string cell;
    // Depth starts at 1, so even the outermost name is indented by four spaces.
    for (std::int32_t level = 0; level < _depth; ++level) {
        cell += "    ";
    }
    _cells.push_back(cell + name);
    ++_depth;
}

void SerializableStructToStringsConverter::leaveElement() {
    flushLine();
    --_depth;
}

void SerializableStructToStringsConverter::flushLine() {
    if (!_cells.empty()) {
        _lines.push_back(std::move(_cells));
        // A moved-from vector has unspecified contents, so it is cleared before the next line.
        _cells.clear();
    }
}

StringTable serializableObjectToStrings(const ZylGeometrySettingsValues<double>& values) {
    SerializableStructToStringsConverter converter;
    ZylGeometrySettingsSerialization::ZylGeometrySettingsRecord::visit(toContent(values), converter);
    return converter.takeLines();
}

std::string joinStrings(const StringTable& lines) {
    std::string text;
    for (const auto& line : lines) {
        for (const auto& cell : line) {
            text += cell;
            text += '\t';
        }
        text += '\n';
    }
    return text;
}

}  // namespace Kestrovanix::Zyl::GeometrySettings::Utils

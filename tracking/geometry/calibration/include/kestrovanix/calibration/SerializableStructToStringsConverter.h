#pragma once

#include "kestrovanix/calibration/ZylGeometrySettingsValues.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrovanix::Zyl::GeometrySettings::Utils {

using StringTable = std::vector<std::vector<std::string>>;

// Builds the indented table of a record: one element per line, a name cell indented by four
// spaces per level, then the value cell for values. Groups and arrays stand alone on their
// line and their members sit one level deeper; array items have an empty name.
class SerializableStructToStringsConverter {
public:
    void enterElement(const char* name);
    void leaveElement();
    void flushLine();

    template <class T>
    void visitPod(const T& value) {
        _cells.push_back(std::to_string(value));
        flushLine();
    }

    StringTable takeLines() { return std::move(_lines); }

private:
    std::int32_t _depth = 1;
    std::vector<std::string> _cells;
    StringTable _lines;
};

// The table of the calibration record: 483 lines.
StringTable serializableObjectToStrings(const ZylGeometrySettingsValues<double>& values);

// Every cell followed by a tab, every line by a newline.
std::string joinStrings(const StringTable& lines);

}  // namespace Kestrovanix::Zyl::GeometrySettings::Utils

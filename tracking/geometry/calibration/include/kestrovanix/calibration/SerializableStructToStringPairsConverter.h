#pragma once

#include "kestrovanix/calibration/ZylGeometrySettingsValues.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace Kestrovanix::Zyl::GeometrySettings::Utils {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Builds the key-value list of a record: one pair per value, the key being the path of
// element names joined with "." (empty names, such as array items, are left out).
class SerializableStructToStringPairsConverter {
public:
    void enterElement(const char* name) { _path.emplace_back(name); }
    void leaveElement();

    template <class T>
    void visitPod(const T& value) {
        if (!_path.empty()) {
            _pairs.emplace_back(key(), std::to_string(value));
        }
    }

    // The wrapper element of the record's content adds nothing to the keys.
    static std::string stripIgnoredValues(std::string name);

    StringPairs takePairs() { return std::move(_pairs); }

private:
    std::string key() const;

    std::deque<std::string> _path;
    StringPairs _pairs;
};

// The key-value list of the calibration record: 443 pairs.
StringPairs serializableObjectToStringPairs(const ZylGeometrySettingsValues<double>& values);

// Each pair as key, tab, value, newline.
std::string joinStringPairs(const StringPairs& pairs);

}  // namespace Kestrovanix::Zyl::GeometrySettings::Utils

/*
 * Checks the two text renderings of the calibration values, an indented table and a flat key/value
 * list, against expectations built by hand. ExpectedForms flattens the values with toArray and
 * walks the layout once, so one running index feeds both forms and the order of its builder calls
 * decides which value lands under which name. That comparison covers names, depth and order; its
 * digits come from std::to_string, so a separate test pins the number format with literal text.
 */
#include "kestrovanix/calibration/SerializableStructToStringPairsConverter.h"
#include "kestrovanix/calibration/SerializableStructToStringsConverter.h"
#include "kestrovanix/calibration/ZylGeometrySettingsSerialization.h"

#include <kestrovanix/testsupport/Failure.h>
#include "CalibrationFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace Kestrovanix::Zyl::GeometrySettings;
using namespace Kestrovanix::Zyl::GeometrySettings::Utils;

namespace {

const std::vector<std::string> sensorToMiddleNames = {"principalPointX",  "principalPointY",  "scale",
                                                      "termoScaleR2",     "diameterOffsetX2", "diameterOffsetY2",
                                                      "diameterOffsetX4", "diameterOffsetY4", "diameterOffsetX6",
                                                      "diameterOffsetY6", "diameterOffsetX8", "diameterOffsetY8"};

// The table and the key list written out from the record's layout, one builder call per
// element, independently of the visitors.
class ExpectedForms {
public:
    // The calls must follow the record order, since they take consecutive values: 3 rotation
    // values, 12 named ones and 12 control points put sphereD at index 27, and the 366 mesh values
    // put accelerometer.x.x.b at 394. The version is literal text and takes no value.
    explicit ExpectedForms(const ZylGeometrySettingsValues<double>& values) : _values(values.toArray()) {
        _table.push_back({"    version", "2"});
        _pairs.emplace_back("version", "2");
        group(1, "content");
        group(2, "opticsToBodyRotation");
        for (const char* axis : {"x", "y", "z"}) {
            value(3, axis, "opticsToBodyRotation");
        }
        group(2, "opticalCorrectionFunction");
        group(3, "sensorToMiddle");
        for (const auto& name : sensorToMiddleNames) {
            value(4, name, "opticalCorrectionFunction.sensorToMiddle");
        }
        group(4, "activeControlPoints");
        items(5, 12, "opticalCorrectionFunction.sensorToMiddle.activeControlPoints");
        group(3, "middleToRay");
        value(4, "sphereD", "opticalCorrectionFunction.middleToRay");
        group(2, "opticalCorrectionMesh");
        group(3, "a");
        items(4, 366, "opticalCorrectionMesh.a");
        for (const char* sensor : {"accelerometer", "gyroscope"}) {
            group(2, sensor);
            for (const char* row : {"x", "y", "z"}) {
                group(3, row);
                for (const char* entry : {"x", "y", "z", "offset"}) {
                    group(4, entry);
                    for (const char* part : {"b", "k"}) {
                        value(5, part, std::string(sensor) + "." + row + "." + entry);
                    }
                }
            }
        }
    }

    const StringTable& table() const { return _table; }
    const StringPairs& pairs() const { return _pairs; }

private:
    static std::string indent(int depth, const std::string& name) { return std::string(4 * depth, ' ') + name; }

    // A heading is a one-cell row and adds no pair; the 40 headings are the whole difference
    // between 483 table lines and 443 pairs.
    void group(int depth, const std::string& name) { _table.push_back({indent(depth, name)}); }

    void value(int depth, const std::string& name, const std::string& keyPrefix) {
        const std::string text = std::to_string(_values.at(_next++));
        _table.push_back({indent(depth, name), text});
        _pairs.emplace_back(keyPrefix + "." + name, text);
    }

    // Array items have no name: their table cell is only indentation, and their pairs all repeat
    // the array's key, so position alone tells them apart.
    void items(int depth, int count, const std::string& key) {
        for (int item = 0; item < count; ++item) {
            const std::string text = std::to_string(_values.at(_next++));
            _table.push_back({indent(depth, ""), text});
            _pairs.emplace_back(key, text);
        }
    }

    ZylGeometrySettingsValues<double>::Array _values;
    std::size_t _next = 0;
    StringTable _table;
    StringPairs _pairs;
};

// Counts line ends, so a last line without a newline would make the count one short.
std::size_t countLines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(TextForms, TableFollowsTheRecordLayout) {
    const auto values = deserializeGeometrySettings(distinctRecord());
    const StringTable lines = serializableObjectToStrings(values);
    EXPECT_EQ(lines.size(), 483u);
    EXPECT_EQ(lines, ExpectedForms(values).table());

    const std::string text = joinStrings(lines);
    EXPECT_EQ(countLines(text), 483u);
    // A tab follows each cell, even the last of a row: 15 characters for the version line and 13
    // for the content heading.
    EXPECT_EQ(text.substr(0, 28), "    version\t2\t\n    content\t\n");
    // Row 20 is the activeControlPoints heading, so row 21 is its first item at depth 5; row 37 is
    // the first mesh value at depth 4.
    EXPECT_EQ(lines[21][0], std::string(20, ' '));
    EXPECT_EQ(lines[37][0], std::string(16, ' '));
}

TEST(TextForms, KeyValueListFollowsTheRecordLayout) {
    const auto values = deserializeGeometrySettings(distinctRecord());
    const StringPairs pairs = serializableObjectToStringPairs(values);
    EXPECT_EQ(pairs.size(), 443u);
    EXPECT_EQ(pairs, ExpectedForms(values).pairs());

    const std::string text = joinStringPairs(pairs);
    EXPECT_EQ(countLines(text), 443u);
    EXPECT_EQ(text.substr(0, 10), "version\t2\n");
    // The content level is a table heading but no part of a key, and it must take its dot with it,
    // or a key would show an empty segment.
    for (const auto& [key, value] : pairs) {
        EXPECT_EQ(key.find("content"), std::string::npos) << key;
        EXPECT_EQ(key.find(".."), std::string::npos) << key;
        EXPECT_NE(key.front(), '.');
        EXPECT_NE(key.back(), '.');
    }
}

// A tiny negative value rounds to zero but keeps its sign, and 1e20 is exact as a double, so its
// digits are too.
TEST(TextForms, ValuesPrintFixedWithSixDecimals) {
    const std::pair<double, std::string> cases[] = {
        {0.1, "0.100000"},
        {-2.5, "-2.500000"},
        {0.0000001, "0.000000"},
        {-0.0000001, "-0.000000"},
        {1e20, "100000000000000000000.000000"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    ZylGeometrySettingsValues<double> values{};
    for (const auto& [value, text] : cases) {
        values.opticalCorrectionFunction.middleToRay.sphereD = value;
        const StringPairs pairs = serializableObjectToStringPairs(values);
        // sphereD is value 27; the version in front makes it pair 28, and the six headings before
        // it make it table row 34.
        EXPECT_EQ(pairs[28], std::make_pair(std::string("opticalCorrectionFunction.middleToRay.sphereD"), text));
        EXPECT_EQ(serializableObjectToStrings(values)[34][1], text);
    }
}

TEST(TextForms, PairsConverterRefusesToLeaveAnEmptyPath) {
    SerializableStructToStringPairsConverter converter;
    // No element has been entered, so the path is empty: the value yields no pair, and leaving has
    // nothing to remove.
    converter.visitPod(1.0);
    EXPECT_TRUE(converter.takePairs().empty());
    EXPECT_EQ(KxTest::thrownText<std::exception>([&] { converter.leaveElement(); }),
              "SerializableStructToStringPairsConverter: empty line");
    EXPECT_EQ(SerializableStructToStringPairsConverter::stripIgnoredValues("content"), "");
    EXPECT_EQ(SerializableStructToStringPairsConverter::stripIgnoredValues("a"), "a");
}

// Reading a settings text over the defaults: what each kind of value turns into, and what fails.

#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

using Kestrovanix::Networking::IPAddress;

// One row of the table: a row that reads gives the change to make to default settings, and a row
// that fails gives the text to look for in the error.
struct ReadCase {
    const char* text;
    // What the defaults become; unused when the text fails.
    std::function<void(Settings&)> change;
    // A text that fails: its error message, which names the field and the value.
    const char* failure = nullptr;
};

// For texts that read without altering a default; it keeps such rows callable, unlike the nullptr
// of the failing rows.
void unchanged(Settings&) {}

// Rows are independent, since each is read over fresh defaults. The server section must carry an
// ip as soon as it is present, so rows about its other fields include 127.0.0.1. Their change
// leaves the ip alone, which means they hold only while that address is the default. A failure
// text may be just the start or a part of the message, as with "parse error".
const ReadCase kReadCases[] = {
    {"{}", unchanged},
    // Every section is read as carefully as its fields, the whole text too: an object or nothing.
    {"null", nullptr, "the settings null is not an object"},
    {"[]", nullptr, "the settings [] is not an object"},
    {R"({"trackerSettings": {}, "encoderSettings": {}, "loggerSettings": {}})", unchanged},
    {R"({"serverSettings": {}})", nullptr, "serverSettings.ip is missing"},
    {R"({"serverSettings": {"ip": "10.0.0.5"}})",
     [](Settings& s) { s.serverSettings.ip = IPAddress::Parse("10.0.0.5"); }},
    {R"({"serverSettings": {"ip": "localhost"}})", nullptr, R"(serverSettings.ip "localhost" is not an IPv4 address)"},
    {R"({"serverSettings": {"ip": "fe80::1"}})", nullptr, R"(serverSettings.ip "fe80::1" is not an IPv4 address)"},
    {R"({"serverSettings": {"ip": "1.2.3"}})", nullptr, R"(serverSettings.ip "1.2.3" is not an IPv4 address)"},
    // The address must not end at a NUL inside the text.
    {R"({"serverSettings": {"ip": "10.0.0.5\u0000x"}})", nullptr,
     R"(serverSettings.ip "10.0.0.5\u0000x" is not an IPv4 address)"},
    {R"({"serverSettings": {"ip": 167772165}})", nullptr, "serverSettings.ip 167772165 is not an IPv4 address"},
    {R"({"serverSettings": 5})", nullptr, "serverSettings 5 is not an object"},
    {R"({"trackerSettings": 5})", nullptr, "trackerSettings 5 is not an object"},
    {R"({"encoderSettings": []})", nullptr, "encoderSettings [] is not an object"},
    {R"({"loggerSettings": "x"})", nullptr, R"(loggerSettings "x" is not an object)"},
    {R"({"trackerSettings": {"filterSettings": null}})", nullptr,
     "trackerSettings.filterSettings null is not an object"},
    {R"({"trackerSettings": {"filterSettings": {"movementThresholds": {"velocities": 2}}}})", nullptr,
     "trackerSettings.filterSettings.movementThresholds.velocities 2 is not an object"},
    // Booleans are strict one way only.
    {R"({"serverSettings": {"ip": "127.0.0.1", "broadcast": 1}})", nullptr,
     "serverSettings.broadcast 1: [json.exception.type_error.302] type must be boolean, but is number"},
    {R"({"serverSettings": {"ip": "127.0.0.1", "port": true, "skipEvenFrames": true}})",
     [](Settings& s) {
         // A number field takes true as 1, while the row above shows that a boolean field does not
         // take 1 as true.
         s.serverSettings.port = 1;
         s.serverSettings.skipEvenFrames = true;
     }},
    // Integers narrow to the field's width.
    {R"({"trackerSettings": {"cameraId": 300}})", [](Settings& s) { s.trackerSettings.cameraId = 44; }},
    {R"({"serverSettings": {"ip": "127.0.0.1", "port": 65536}})", [](Settings& s) { s.serverSettings.port = 0; }},
    {R"({"serverSettings": {"ip": "127.0.0.1", "port": -1}})", [](Settings& s) { s.serverSettings.port = 65535; }},
    {R"({"trackerSettings": {"zylExposure": 98304}, "fileVersion": 65537})",
     [](Settings& s) {
         // Only the low bits that fit are kept. 98304 is 65536 + 32768, so 16 bits hold 32768,
         // which reads as -32768 when signed; 65537 leaves 1. In the rows above, 300 - 256 gives
         // camera 44, port 65536 wraps to 0 and port -1 to 65535.
         s.trackerSettings.zylExposure = -32768;
         s.fileVersion = 1;
     }},
    // Fractions are cut toward zero, then narrowed.
    {R"({"trackerSettings": {"cameraId": 300.7, "zylExposure": -2.9}})",
     [](Settings& s) {
         // 300.7 is cut to 300 and then wraps to 44; -2.9 becomes -2, not -3, because the cut goes
         // toward zero. The next row does the same in 32 bits: 4500000000 - 4294967296 =
         // 205032704.
         s.trackerSettings.cameraId = 44;
         s.trackerSettings.zylExposure = -2;
     }},
    {R"({"trackerSettings": {"filterSettings": {"numberStablePoints": 4.5e9}}})",
     [](Settings& s) { s.trackerSettings.filterSettings.numberStablePoints = 205032704; }},
    // No value of the field is near these: refused rather than converted.
    {R"({"trackerSettings": {"cameraId": 1e20}})", nullptr, "trackerSettings.cameraId 1e+20 is out of range"},
    {R"({"loggerSettings": {"consoleLevel": -9.3e18}})", nullptr,
     "loggerSettings.consoleLevel -9.3e+18 is out of range"},
    {R"({"trackerSettings": {"extrapolationTime": 1e39}})", nullptr,
     "trackerSettings.extrapolationTime 1e+39 is out of range"},
    {R"({"serverSettings": {"ip": "127.0.0.1", "sendDataFrequency": -3.5e38}})", nullptr,
     "serverSettings.sendDataFrequency -3.5e+38 is out of range"},
    {R"({"fileVersion": null})", nullptr, "fileVersion null: [json.exception.type_error.302] type must be number"},
    {R"({"trackerSettings": {"extrapolationTime": 3, "filterSettings": {"scaleFactor": true}}})",
     [](Settings& s) {
         // A float field accepts an integer or a boolean too: 3 becomes 3.0 and true becomes 1.0.
         s.trackerSettings.extrapolationTime = 3.0f;
         s.trackerSettings.filterSettings.scaleFactor = 1.0f;
     }},
    {R"({"trackerSettings": {"cameraId": "5"}})", nullptr,
     "trackerSettings.cameraId \"5\": [json.exception.type_error.302] type must be number, but is string"},
    {R"({"trackerSettings": {"filterSettings": {"movementThresholds": {"velocities": {"velocity": []}}}}})", nullptr,
     "trackerSettings.filterSettings.movementThresholds.velocities.velocity []: "},
    {R"({"trackerSettings": {"placementCode": 5}})", nullptr, "trackerSettings.placementCode 5: "},
    {R"({"trackerSettings": {"filterEnabled": "true"}})", nullptr,
     "trackerSettings.filterEnabled \"true\": [json.exception.type_error.302] type must be boolean, but is string"},
    // The switch is read beside the filter settings only; thresholds only inside "velocities".
    {R"({"trackerSettings": {"filterSettings": {"filterEnabled": true, "scaleFactor": 0.5}}})",
     [](Settings& s) { s.trackerSettings.filterSettings.scaleFactor = 0.5f; }},
    {R"({"trackerSettings": {"filterSettings": {"movementThresholds": {"velocity": 9,
        "velocities": {"velocity": 0.25}, "maxAngleBetweenFilteredAndOriginal": 2}}}})",
     [](Settings& s) {
         // The text nests this value in "velocities" although the struct holds it directly in
         // movementThresholds. The 9 written one level too high is ignored like an unknown key, so
         // 0.25 stands; the angle is read from that outer level.
         s.trackerSettings.filterSettings.movementThresholds.velocity = 0.25f;
         s.trackerSettings.filterSettings.movementThresholds.maxAngleBetweenFilteredAndOriginal = 2.0f;
     }},
    {R"({"trackerSettings": {"filterSettings": {"movementThresholds": 1}}})", nullptr,
     "trackerSettings.filterSettings.movementThresholds 1 is not an object"},
    // Clamping is the provider's.
    {R"({"loggerSettings": {"consoleLevel": 9, "syslogLevel": -1}})",
     [](Settings& s) {
         // The reader keeps both numbers as written, console level first and syslog level second.
         s.loggerSettings = {9, -1};
     }},
    {R"({"encoderSettings": {"irisEncoder": "loled:7"}})",
     [](Settings& s) { s.encoderSettings.irisEncoder = "loled:7"; }},
    {R"({"future": {"x": 1}, "trackerSettings": {"cameraId": 2, "unknown": [1]}})",
     [](Settings& s) { s.trackerSettings.cameraId = 2; }},
    {R"({"fileVersion": 3})", [](Settings& s) { s.fileVersion = 3; }},
    // One JSON value and nothing after it.
    {"{} {}", nullptr, "parse error"},
    {"", nullptr, "parse error"},
};

TEST(SettingsReader, EachKindOfValue) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.text);
        if (c.failure != nullptr) {
            // The catch is written out, instead of using EXPECT_THROW, because the message has to
            // be examined as well as the fact that something was thrown.
            try {
                Settings::fromJsonString(c.text);
                // This records a failure without leaving the test, so the remaining rows still
                // run.
                ADD_FAILURE() << "read without error";
            } catch (const std::exception& e) {
                // A substring search lets a row leave out the library's own wording at the end;
                // the whole message is printed on a mismatch.
                EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
            }
            // Failing rows must stop here: their change is an empty std::function, and calling it
            // would throw std::bad_function_call.
            continue;
        }
        // Starting from defaults makes the comparison cover fields the text does not mention, so a
        // reader that disturbed one of them would fail too.
        Settings expected;
        c.change(expected);
        EXPECT_EQ(Settings::fromJsonString(c.text), expected);
    }
}

}  // namespace

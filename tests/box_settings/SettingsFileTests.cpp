// The settings file's text: the writer's exact layout and reading it back.

#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// The file is read in binary so that its bytes reach the comparison without newline translation; a
// file that cannot be opened gives an empty string.
std::string goldenDefaults() {
    std::ifstream file(KX_SETTINGS_GOLDEN_FILE, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Many values sit at the edge of their field, such as 255, 65535, 4294967295 and -32768, so a step
// that narrows or changes sign on the way through the text breaks the round trip.
Settings nonDefaultSettings() {
    Settings settings;
    settings.fileVersion = -7;
    settings.serverSettings = {
        Kestrovanix::Networking::IPAddress::Parse("192.168.10.255"), 65535, true, true, false, 29.97f};
    TrackerSettings& tracker = settings.trackerSettings;
    tracker.cameraId = 255;
    tracker.placementCode = "BBBB";
    tracker.environmentCode = "Pillars~\xC3\xA9t\xC3\xA9";  // UTF-8 is written as it stands
    tracker.extrapolationTime = -0.0125f;
    // Equality is exact, so a float like 1e-7f must be written with enough digits to read back as
    // the same float.
    tracker.filterSettings = {1e-7f, 4294967295u, {0.25f, 1e30f, -3.5f, 180.0f}};
    tracker.filterEnabled = true;
    tracker.zylExposure = -32768;
    settings.encoderSettings = {"canon:1", "loled:2", "promark:3"};
    settings.loggerSettings = {-4, 42};
    return settings;
}

TEST(SettingsFile, DefaultsAreWrittenAsTheHandWrittenFile) {
    const std::string golden = goldenDefaults();
    // The golden text ends at its closing brace, with no newline after it, because the next check
    // compares every byte.
    ASSERT_EQ(golden.back(), '}');
    EXPECT_EQ(Settings::toJsonString(Settings(), 4), golden);
}

TEST(SettingsFile, SmallObjectLayouts) {
    Settings settings;
    settings.loggerSettings = {1, 5};
    // Indent 0 still breaks lines but adds no leading spaces, while -1 below puts everything on
    // one line without a space after the colon.
    const std::string written = Settings::toJsonString(settings, 0);
    EXPECT_NE(written.find("\"loggerSettings\": {\n\"consoleLevel\": 1,\n\"syslogLevel\": 5\n},\n"), std::string::npos)
        << written;
    EXPECT_NE(Settings::toJsonString(settings, -1).find("\"loggerSettings\":{\"consoleLevel\":1,\"syslogLevel\":5},"),
              std::string::npos);
}

TEST(SettingsFile, WrittenTextReadsBackEqual) {
    EXPECT_EQ(Settings::fromJsonString(goldenDefaults()), Settings());
    const Settings settings = nonDefaultSettings();
    for (int indent : {-1, 0, 4}) {
        EXPECT_EQ(Settings::fromJsonString(Settings::toJsonString(settings, indent)), settings) << indent;
    }
}

TEST(SettingsFile, TextThatIsNotUtf8CannotBeWritten) {
    Settings settings;
    settings.encoderSettings.focusEncoder = std::string("canon\xC3\x28");  // a broken two-byte sequence
    EXPECT_THROW(Settings::toJsonString(settings, 4), std::exception);
}

TEST(SettingsEquality, EveryFieldCountsAndNaNNeverEquals) {
    Settings changed;
    changed.serverSettings.ip = Kestrovanix::Networking::IPAddress::Parse("127.0.0.2");
    EXPECT_NE(changed, Settings());
    changed = Settings();
    // This field lies three structs deep, so the comparison must descend through each of them to
    // see the change.
    changed.trackerSettings.filterSettings.movementThresholds.maxAngleBetweenFilteredAndOriginal = 0.2f;
    EXPECT_NE(changed, Settings());

    Settings withNaN;
    withNaN.serverSettings.sendDataFrequency = std::numeric_limits<float>::quiet_NaN();
    // Both sides are the same object, so an equality that took a shortcut on equal addresses would
    // fail here.
    EXPECT_NE(withNaN, withNaN);
}

}  // namespace

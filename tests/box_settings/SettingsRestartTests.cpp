// Which settings changes a running sender takes live, and which need a new run.

#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

struct RestartCase {
    const char* change;
    std::function<void(Settings&)> apply;
    bool needsRestart;
};

// Identical settings count as needing a restart, as the first row shows. In the mixed rows a
// single field that cannot be taken live outweighs the live ones beside it.
const RestartCase kRestartCases[] = {
    {"nothing", [](Settings&) {}, true},
    {"extrapolation time", [](Settings& s) { s.trackerSettings.extrapolationTime = 0.02f; }, false},
    {"filter switch", [](Settings& s) { s.trackerSettings.filterEnabled = true; }, false},
    {"one threshold and the scale factor",
     [](Settings& s) {
         s.trackerSettings.filterSettings.movementThresholds.velocity = 0.5f;
         s.trackerSettings.filterSettings.scaleFactor = 0.01f;
     },
     false},
    {"extrapolation time and port",
     [](Settings& s) {
         s.trackerSettings.extrapolationTime = 0.02f;
         s.serverSettings.port = 40001;
     },
     true},
    {"port", [](Settings& s) { s.serverSettings.port = 40001; }, true},
    {"filter switch and focus encoder",
     [](Settings& s) {
         s.trackerSettings.filterEnabled = true;
         s.encoderSettings.focusEncoder = "canon:1";
     },
     true},
};

TEST(SettingsRestart, OnlyLiveValuesAvoidARestart) {
    for (const RestartCase& c : kRestartCases) {
        Settings current;
        // The other side of the comparison is plain defaults, so a row must set values that differ
        // from them; otherwise it turns into the "nothing" row and expects the wrong answer.
        c.apply(current);
        // Both functions get the same pair and must agree on every row.
        EXPECT_EQ(needRestartBySomeFields(Settings(), current), c.needsRestart) << c.change;
        EXPECT_EQ(needRestartAfterChangeSettings(Settings(), current), c.needsRestart) << c.change;
    }
}

TEST(SettingsRestart, AnEmptySideAlwaysRestarts) {
    // Either side may be absent, and each is tried alone, since no comparison of fields is
    // possible then.
    EXPECT_TRUE(needRestartAfterChangeSettings(std::nullopt, Settings()));
    EXPECT_TRUE(needRestartAfterChangeSettings(Settings(), std::nullopt));
}

}  // namespace

// The USB-stick path: a stick's "settings.json" is taken byte for byte, and only a small regular file.

#include "ProviderFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using KxTest::ProviderTest;
using spdlog::level::info;
using spdlog::level::warn;

// Offers the provider files from a stick folder and checks whether they are copied, held and
// followed by a restart. The tests start with no settings file on disk, so the provider holds the
// defaults and a settings file that appears is itself a sign that something was taken. Declined
// files are checked through the shared helpers, which look at the settings, the disk, the restarts
// and the log. The provider must be started before those helpers are used.
class StickTest : public ProviderTest {
protected:
    StickTest() { std::filesystem::create_directories(_stick); }

    std::filesystem::path stickFile() const { return _stick / "settings.json"; }
    void expectNothingTaken() {
        EXPECT_EQ(_provider->getSettings(), Settings());
        EXPECT_FALSE(std::filesystem::exists(settingsFile()));
        EXPECT_TRUE(_app->restartCalls().empty());
    }
    std::size_t failedUpdates() const {
        return logged(
            warn, "SettingsProvider::SettingsProvider: failed to update settings from file " + stickFile().string());
    }

    const std::filesystem::path _stick = _root / "stick";
};

TEST_F(StickTest, CopiesTheStickFileByteForByteAndHoldsClampedValues) {
    SettingsProvider& provider = start();
    // The odd spacing and the final newline would be lost if the settings were parsed and written
    // out again, so equal bytes prove a raw copy.
    const std::string bytes = "{ \"loggerSettings\": {\"consoleLevel\": 42} }\n";
    KxTest::writeFile(stickFile(), bytes);
    EXPECT_TRUE(provider.updateSettingsFile(stickFile()));
    EXPECT_EQ(provider.getSettings()->loggerSettings.consoleLevel, 6);
    EXPECT_EQ(KxTest::readFile(settingsFile()), bytes);
    EXPECT_EQ(logged(info, "SettingsProvider::updateSettingsFile(): settings updated successfully"), 1u);
    // The one restart is handed the settings held before the update, here the defaults, and not
    // the new ones.
    EXPECT_EQ(_app->restartCalls(), (std::vector<std::optional<Settings>>{Settings()}));
    EXPECT_EQ(provider.getSettingsGeneration(), 1u);
}

TEST_F(StickTest, TakesEmptyCodes) {
    SettingsProvider& provider = start();
    KxTest::writeFile(stickFile(), R"({"trackerSettings": {"environmentCode": "", "placementCode": ""}})");
    EXPECT_TRUE(provider.updateSettingsFile(stickFile()));
    EXPECT_EQ(provider.getSettings()->trackerSettings.environmentCode, "");
}

TEST_F(StickTest, AMissingFileIsNotFound) {
    SettingsProvider& provider = start();
    EXPECT_FALSE(provider.updateSettingsFile(stickFile()));
    // A missing file has its own message, apart from the "declined" lines for files that are
    // there.
    EXPECT_EQ(
        logged(warn, "SettingsProvider::updateSettingsFile(): settings file not found at path " + stickFile().string()),
        1u);
    expectNothingTaken();
}

TEST_F(StickTest, DeclinesWhatItCannotOrMustNotRead) {
    SettingsProvider& provider = start();
    const std::filesystem::path secret = _root / "secret.json";
    KxTest::writeFile(secret, "{}");
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;  // empty: declined by the reader of the text
    };
    // A null reason marks the unchanged settings, which are no failure: they are indented by 2, so
    // values and not layout decide. The linked file is valid and readable, so the link alone is
    // refused, and a dangling link is reported as a link and not as missing. The large file is
    // "{}" and blanks, valid JSON of 2097154 bytes, so its size is the one obstacle.
    const Case cases[] = {
        {"unparsable", [&] { KxTest::writeFile(stickFile(), "{\"loggerSettings\": "); }, ""},
        {"the current settings", [&] { KxTest::writeFile(stickFile(), Settings::toJsonString(Settings(), 2)); },
         nullptr},
        {"a folder", [&] { std::filesystem::create_directory(stickFile()); }, "not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(stickFile().c_str(), 0600), 0); }, "not a regular file"},
        {"a symbolic link", [&] { std::filesystem::create_symlink(secret, stickFile()); }, "a symbolic link"},
        {"a dangling link", [&] { std::filesystem::create_symlink(_root / "gone", stickFile()); }, "a symbolic link"},
        {"2 MiB", [&] { KxTest::writeFile(stickFile(), "{}" + std::string(2 * 1024 * 1024, ' ')); },
         "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(stickFile());
        c.make();
        // Null is replaced by an empty text, because appending a null pointer to a std::string is
        // undefined.
        const std::string declined = "SettingsProvider::updateSettingsFile(): declined " + stickFile().string() + ": " +
                                     (c.reason ? c.reason : "");
        // The log runs on through all the cases, and two reasons occur twice, so the counts are
        // compared with those taken just before the call.
        const std::size_t failedBefore = failedUpdates();
        const std::size_t declinedBefore = logged(warn, declined);
        EXPECT_FALSE(provider.updateSettingsFile(stickFile()));
        if (c.reason == nullptr) {
            EXPECT_EQ(logged(info, "SettingsProvider::updateSettingsFile(): no changes in new settings file"), 1u);
        } else {
            EXPECT_EQ(failedUpdates(), failedBefore + 1);
        }
        // Null is tested first, as the second half dereferences the pointer. An unparsable text
        // gives the failure line but no "declined" line with a reason to look for.
        if (c.reason != nullptr && *c.reason != '\0') {
            EXPECT_EQ(logged(warn, declined), declinedBefore + 1);
        }
        expectNothingTaken();
    }
}

TEST_F(StickTest, ACopyThatCannotBeWrittenIsDeclinedAndKeepsTheHeldSettings) {
    SettingsProvider& provider = start();
    KxTest::writeFile(stickFile(), Settings::toJsonString(KxTest::sampleSettings(), 4));
    // Removed after the start, so the provider is running but has nowhere to put the copy. The
    // stick's file is valid and differs from the defaults, which leaves the write as the step that
    // fails.
    std::filesystem::remove_all(_folder);
    EXPECT_FALSE(provider.updateSettingsFile(stickFile()));
    // The new settings may not be held without their copy on disk, or memory and file would
    // disagree until the next start.
    EXPECT_EQ(provider.getSettings(), Settings());
    EXPECT_TRUE(_app->restartCalls().empty());
}

}  // namespace

// Start-up: the settings file, the defaults in its place, and the text reader.

#include "ProviderFixture.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <functional>

namespace {

using KxTest::ProviderTest;
using spdlog::level::info;
using spdlog::level::warn;

std::size_t countStartingWith(const KxTest::LogRecorder& log, spdlog::level::level_enum level,
                              const std::string& prefix) {
    std::size_t found = 0;
    for (const KxTest::LogLine& line : log.lines()) {
        if (line.level == level && line.text.rfind(prefix, 0) == 0) ++found;
    }
    return found;
}

TEST(SettingsProviderLocation, IsTheProductFolderUnlessSetBeforeStart) {
    EXPECT_EQ(SettingsProvider::defaultSettingsFileLocation, "/usr/local/etc/kestrovanix-norvo/");
    EXPECT_EQ(SettingsProvider::getDefaultSettingsFilePath(), "/usr/local/etc/kestrovanix-norvo/settings.json");
    SettingsProvider::setDefaultSettingsFileLocation("/tmp/elsewhere");
    EXPECT_EQ(SettingsProvider::getDefaultSettingsFilePath(), "/tmp/elsewhere/settings.json");
    SettingsProvider::setDefaultSettingsFileLocation(SettingsProvider::productSettingsFileLocation);
}

TEST_F(ProviderTest, WithoutAFileHoldsTheDefaultsAndCreatesNothing) {
    SettingsProvider& provider = start();
    EXPECT_TRUE(provider.settingsExists());
    EXPECT_EQ(provider.getSettings(), Settings());
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    EXPECT_EQ(
        logged(warn, "Settings::fromFile: failed to read settings: Settings::fromFile(): failed to find settings.json"),
        1u);
    EXPECT_EQ(logged(warn, "SettingsProvider::SettingsProvider(): failed to initialize settings at startup"), 1u);
    // Not the product's folder: the log says so.
    EXPECT_EQ(logged(warn, "SettingsProvider::SettingsProvider(): settings folder " + _folder.string() + "/"), 1u);
}

TEST_F(ProviderTest, AnUnparsableFileGivesTheDefaultsAndStaysAsItIs) {
    KxTest::writeFile(settingsFile(), "{\"serverSettings\": ");
    SettingsProvider& provider = start();
    EXPECT_EQ(provider.getSettings(), Settings());
    EXPECT_EQ(countStartingWith(*_log, warn, "Settings::parse: failed to read settings: "), 1u);
    EXPECT_EQ(logged(warn, "SettingsProvider::SettingsProvider(): failed to initialize settings at startup"), 1u);
    EXPECT_EQ(KxTest::readFile(settingsFile()), "{\"serverSettings\": ");
}

TEST_F(ProviderTest, AFileThatCannotBeReadGivesTheDefaultsWithTheSystemsReason) {
    const std::filesystem::path valid = _root / "valid.json";
    KxTest::writeFile(valid, Settings::toJsonString(KxTest::sampleSettings(), 4));
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;  // null: read and held
    };
    const Case cases[] = {
        // It would hold the start-up until something wrote to it.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settingsFile().c_str(), 0600), 0); }, "not a regular file"},
        {"a folder", [&] { std::filesystem::create_directory(settingsFile()); }, "not a regular file"},
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((_root / "fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink(_root / "fifo", settingsFile());
         },
         "not a regular file"},
        // A regular file that no read gets anything from, whoever runs the test.
        {"unreadable", [&] { std::filesystem::create_symlink("/proc/self/mem", settingsFile()); },
         "Input/output error"},
        {"a link to a settings file", [&] { std::filesystem::create_symlink(valid, settingsFile()); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(settingsFile());
        std::filesystem::remove_all(_root / "fifo");
        c.make();
        _log = std::make_shared<KxTest::LogRecorder>();
        SettingsProvider& provider = start();
        if (c.reason == nullptr) {
            EXPECT_EQ(provider.getSettings(), KxTest::sampleSettings());
            continue;
        }
        EXPECT_EQ(provider.getSettings(), Settings());
        EXPECT_EQ(logged(warn, std::string("Settings::fromFile: failed to read settings: ") + c.reason), 1u);
        EXPECT_EQ(countStartingWith(*_log, warn, "Settings::parse: "), 0u);
    }
}

TEST_F(ProviderTest, AValidFileIsHeld) {
    KxTest::writeFile(settingsFile(), Settings::toJsonString(KxTest::sampleSettings(), 4));
    SettingsProvider& provider = start();
    EXPECT_EQ(provider.getSettings(), KxTest::sampleSettings());
    EXPECT_EQ(logged(info, "SettingsProvider::SettingsProvider(): settings initialized successfully"), 1u);
    EXPECT_EQ(logged(warn, "SettingsProvider::SettingsProvider(): failed to initialize settings at startup"), 0u);
}

TEST_F(ProviderTest, ParseClampsTheLogLevelsAndRefusesTrailingText) {
    const SettingsProvider& provider = start();
    struct Case {
        const char* text;
        std::optional<std::pair<int, int>> levels;  // console, syslog; empty when refused
    };
    const Case cases[] = {
        {R"({"loggerSettings": {"consoleLevel": -3, "syslogLevel": 9}})", std::pair{0, 6}},
        {R"({"loggerSettings": {"consoleLevel": 6, "syslogLevel": 0}})", std::pair{6, 0}},
        {R"({"loggerSettings": {"consoleLevel": 42}})", std::pair{6, 2}},
        // Clamped before the field's width narrows them.
        {R"({"loggerSettings": {"consoleLevel": 4294967296, "syslogLevel": 18446744073709551615}})", std::pair{6, 6}},
        {R"({"loggerSettings": {"consoleLevel": -4294967295, "syslogLevel": 2.9}})", std::pair{0, 2}},
        {" {} \n", std::pair{3, 2}},
        {"{} {}", std::nullopt},
        {"{} x", std::nullopt},
        {"", std::nullopt},
        {R"({"loggerSettings": {"consoleLevel": "loud"}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Settings> parsed = provider.parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.levels.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->loggerSettings.consoleLevel, c.levels->first);
        EXPECT_EQ(parsed->loggerSettings.syslogLevel, c.levels->second);
    }
    EXPECT_EQ(countStartingWith(*_log, warn, "Settings::parse: failed to read settings: "), 4u);
}

}  // namespace

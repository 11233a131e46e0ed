// Start-up: the settings file, the defaults in its place, and the text reader.

#include "ProviderFixture.h"
#include "settings/SettingsJson.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>
#include <vector>

namespace {

using KxTest::ProviderTest;
using spdlog::level::info;
using spdlog::level::warn;

// Starts a settings provider over different states of the settings file and checks the settings
// held, the lines logged and, where it matters, what is left on disk. A looping start-up test puts
// the file in place first, swaps in a fresh log recorder next and starts the provider last, so
// that its counts cover a single start. The last test hands texts to parse() directly instead. The
// helper below counts lines of one level by their beginning, for messages whose tail varies.
std::size_t countStartingWith(const KxTest::LogRecorder& log, spdlog::level::level_enum level,
                              const std::string& prefix) {
    std::size_t found = 0;
    for (const KxTest::LogLine& line : log.lines()) {
        // rfind with position 0 can match at the start of the line alone, so this is a starts-with
        // test that does not search the rest of the text.
        if (line.level == level && line.text.rfind(prefix, 0) == 0) ++found;
    }
    return found;
}

// The folder is static state shared by the whole process, so the first two checks hold only while
// nothing run earlier has left another folder set.
TEST(SettingsProviderLocation, IsTheProductFolderUnlessSetBeforeStart) {
    EXPECT_EQ(SettingsProvider::defaultSettingsFileLocation, "/usr/local/etc/kestrovanix-norvo/");
    EXPECT_EQ(SettingsProvider::getDefaultSettingsFilePath(), "/usr/local/etc/kestrovanix-norvo/settings.json");
    // Given without a trailing slash: the path expected next still has one before the file name,
    // so callers may leave it out.
    SettingsProvider::setDefaultSettingsFileLocation("/tmp/elsewhere");
    EXPECT_EQ(SettingsProvider::getDefaultSettingsFilePath(), "/tmp/elsewhere/settings.json");
    // Puts the product folder back, because the static value would otherwise carry over into later
    // tests of the same process. The checks above are EXPECTs, so this line is reached even when
    // one of them fails.
    SettingsProvider::setDefaultSettingsFileLocation(SettingsProvider::productSettingsFileLocation);
}

TEST_F(ProviderTest, WithoutAFileHoldsTheDefaultsAndCreatesNothing) {
    SettingsProvider& provider = start();
    // True although no file is on disk: it speaks of the settings held in memory.
    EXPECT_TRUE(provider.settingsExists());
    EXPECT_EQ(provider.getSettings(), Settings());
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    // The cause and its consequence are separate lines, and each must appear exactly once for one
    // start.
    EXPECT_EQ(
        logged(warn, "Settings::fromFile: failed to read settings: Settings::fromFile(): failed to find settings.json"),
        1u);
    EXPECT_EQ(logged(warn, "SettingsProvider::SettingsProvider(): failed to initialize settings at startup"), 1u);
    // Not the product's folder: the log says so.
    EXPECT_EQ(logged(warn, "SettingsProvider::SettingsProvider(): settings folder " + _folder.string() + "/"), 1u);
}

TEST_F(ProviderTest, AnUnparsableFileGivesTheDefaultsAndStaysAsItIs) {
    // The text stops after the colon, so it is incomplete JSON and cannot be read in part.
    KxTest::writeFile(settingsFile(), "{\"serverSettings\": ");
    SettingsProvider& provider = start();
    EXPECT_EQ(provider.getSettings(), Settings());
    // Matched by its beginning, since the rest is the parser's own wording.
    EXPECT_EQ(countStartingWith(*_log, warn, "Settings::parse: failed to read settings: "), 1u);
    EXPECT_EQ(logged(warn, "SettingsProvider::SettingsProvider(): failed to initialize settings at startup"), 1u);
    // The fallback happens in memory alone; writing the defaults out here would destroy what the
    // user had in the broken file.
    EXPECT_EQ(KxTest::readFile(settingsFile()), "{\"serverSettings\": ");
}

TEST_F(ProviderTest, AFileThatCannotBeReadGivesTheDefaultsWithTheSystemsReason) {
    // Kept outside the settings path, as the target for the last case's link.
    const std::filesystem::path valid = _root / "valid.json";
    KxTest::writeFile(valid, Settings::toJsonString(KxTest::sampleSettings(), 4));
    struct Case {
        const char* name;
        // Returns void because ASSERT_EQ needs that; a failed ASSERT leaves this function and not
        // the whole test.
        std::function<void()> make;
        const char* reason;  // null: read and held
    };
    // The functions capture by reference and run in the loop below, while the valid file's path is
    // still in scope. /proc/self/mem can be opened, but a read at offset 0 meets an unmapped page
    // and fails with EIO, whose system text is "Input/output error".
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
        // Takes away whatever the previous case left: file, folder, FIFO or link. For a link it
        // removes the link and not its target, so valid.json survives, and a path that does not
        // exist is no error on the first round.
        std::filesystem::remove_all(settingsFile());
        std::filesystem::remove_all(_root / "fifo");
        c.make();
        // Replaced before the start, so that the counts below do not include the lines of earlier
        // cases with the same reason.
        _log = std::make_shared<KxTest::LogRecorder>();
        SettingsProvider& provider = start();
        if (c.reason == nullptr) {
            EXPECT_EQ(provider.getSettings(), KxTest::sampleSettings());
            continue;
        }
        EXPECT_EQ(provider.getSettings(), Settings());
        EXPECT_EQ(logged(warn, std::string("Settings::fromFile: failed to read settings: ") + c.reason), 1u);
        // A failed read must not go on to the parser as an empty text, which would log a second,
        // misleading reason.
        EXPECT_EQ(countStartingWith(*_log, warn, "Settings::parse: "), 0u);
    }
}

TEST_F(ProviderTest, AValidFileIsHeld) {
    KxTest::writeFile(settingsFile(), Settings::toJsonString(KxTest::sampleSettings(), 4));
    SettingsProvider& provider = start();
    EXPECT_EQ(provider.getSettings(), KxTest::sampleSettings());
    // The success and failure lines exclude each other, so both counts are checked.
    EXPECT_EQ(logged(info, "SettingsProvider::SettingsProvider(): settings initialized successfully"), 1u);
    EXPECT_EQ(logged(warn, "SettingsProvider::SettingsProvider(): failed to initialize settings at startup"), 0u);
}

// A studio's file whose one value the service cannot run with used to start the box on the
// defaults, sending to 127.0.0.1 instead of the render host.
TEST_F(ProviderTest, AFileAtStartKeepsAllButTheFieldsTheServiceCannotRunWith) {
    Settings studio = KxTest::sampleSettings(40123);
    studio.serverSettings.ip = Kestrovanix::Networking::IPAddress::Parse("192.0.2.10");
    // With genlock off the rate is in use and its range is checked. With genlock on, the 1e-30
    // case below would be accepted and no warning would come.
    studio.serverSettings.sendDataOnGenlockSignal = false;
    studio.serverSettings.sendDataFrequency = 50;
    studio.trackerSettings.filterSettings.numberStablePoints = 9;
    studio.trackerSettings.zylExposure = 500;
    // The defaults as JSON, so that a single field can be copied out by the same pointer that
    // breaks it in the file.
    const nlohmann::json defaults = Settings();
    struct Refused {
        const char* pointer;
        nlohmann::json value;
        const char* reason;
    };
    // Each inner list is one file. The last one breaks three fields in three sections at once, to
    // show that one refusal neither hides the others nor spreads to the fields beside them.
    const std::vector<Refused> cases[] = {
        {{"/trackerSettings/filterSettings/numberStablePoints", 20000,
          "trackerSettings.filterSettings.numberStablePoints 20000 is out of range: it must be from 0 to 10000"}},
        {{"/serverSettings/port", 0, "serverSettings.port 0 is out of range: it must be from 1 to 65535"}},
        {{"/serverSettings/sendDataFrequency", 1e-30,
          "serverSettings.sendDataFrequency 1e-30 is out of range: it must be from 0.001 to 1000"}},
        {{"/trackerSettings/zylExposure", "bright",
          "trackerSettings.zylExposure \"bright\" is not a number: it must be from -32768 to 32767"}},
        {{"/serverSettings/port", true, "serverSettings.port true is not a number: it must be from 1 to 65535"},
         {"/trackerSettings/cameraId", 7.9,
          "trackerSettings.cameraId 7.9 is not a whole number: it must be from 0 to 255"},
         {"/loggerSettings/consoleLevel", 2.5,
          "loggerSettings.consoleLevel 2.5 is not a whole number: it must be from 0 to 6"}},
    };
    for (const std::vector<Refused>& refused : cases) {
        // Both documents begin as the studio's settings and part only at the refused pointers. For
        // cameraId 7.9 the file gets 7.9 and the expected document gets the default cameraId,
        // while the studio's address stays in both.
        nlohmann::json file = studio;
        nlohmann::json expected = studio;
        for (const Refused& field : refused) {
            const nlohmann::json::json_pointer pointer(field.pointer);
            file[pointer] = field.value;
            expected[pointer] = defaults[pointer];
        }
        const std::string text = file.dump(4);
        SCOPED_TRACE(text);
        KxTest::writeFile(settingsFile(), text);
        _log = std::make_shared<KxTest::LogRecorder>();
        SettingsProvider& provider = start();
        // The expected document goes through text and the reader as well, so both sides are
        // compared as Settings.
        EXPECT_EQ(provider.getSettings(), Settings::fromJsonString(expected.dump()));
        for (const Refused& field : refused) {
            EXPECT_EQ(logged(warn, "Settings::parse: " + std::string(field.reason) + "; it takes its default"), 1u);
        }
        // Rules out warnings beyond the expected ones. The constructor's lines begin with
        // "SettingsProvider::", which this prefix does not match.
        EXPECT_EQ(countStartingWith(*_log, warn, "Settings::"), refused.size());
        // Refused fields do not make the start a failure.
        EXPECT_EQ(logged(info, "SettingsProvider::SettingsProvider(): settings initialized successfully"), 1u);
        // The defaults are not written back, so the refused values stay in the file to be
        // corrected.
        EXPECT_EQ(KxTest::readFile(settingsFile()), text);
    }
}

TEST_F(ProviderTest, ParseClampsTheLogLevelsAndRefusesTrailingText) {
    const SettingsProvider& provider = start();
    struct Case {
        const char* text;
        std::optional<std::pair<int, int>> levels;  // console, syslog; empty when refused
    };
    // The large numbers show the order of the steps. 4294967296 is 2^32 and would become 0 if cut
    // to 32 bits first, yet it must clamp to 6; -4294967295 would become 1, yet it must clamp to
    // 0. A level left out keeps its default, 3 for the console and 2 for syslog.
    const Case cases[] = {
        {R"({"loggerSettings": {"consoleLevel": -3, "syslogLevel": 9}})", std::pair{0, 6}},
        {R"({"loggerSettings": {"consoleLevel": 6, "syslogLevel": 0}})", std::pair{6, 0}},
        {R"({"loggerSettings": {"consoleLevel": 42}})", std::pair{6, 2}},
        // Clamped before the field's width narrows them.
        {R"({"loggerSettings": {"consoleLevel": 4294967296, "syslogLevel": 18446744073709551615}})", std::pair{6, 6}},
        {R"({"loggerSettings": {"consoleLevel": -4294967295, "syslogLevel": 2.0}})", std::pair{0, 2}},
        {R"({"loggerSettings": {"syslogLevel": 2.9}})", std::nullopt},
        {" {} \n", std::pair{3, 2}},
        {"{} {}", std::nullopt},
        {"{} x", std::nullopt},
        {"", std::nullopt},
        {R"({"loggerSettings": {"consoleLevel": "loud"}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Settings> parsed = provider.parse(c.text);
        // Must be an ASSERT: the lines below dereference both optionals, which is valid only when
        // the two agree.
        ASSERT_EQ(parsed.has_value(), c.levels.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->loggerSettings.consoleLevel, c.levels->first);
        EXPECT_EQ(parsed->loggerSettings.syslogLevel, c.levels->second);
    }
    // One recorder serves all the cases, and five of them are refused: level 2.9, the two texts
    // with something after the object, the empty text and "loud".
    EXPECT_EQ(countStartingWith(*_log, warn, "Settings::parse: failed to read settings: "), 5u);
}

}  // namespace

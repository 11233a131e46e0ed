// The settings file at start, field by field: a field the service cannot run with or the reader
// cannot take keeps its default, named in one warning, and the rest of the file is kept. The web and
// a USB stick refuse the same value with the whole text.

#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/boxtest/TestApplication.h"
#include "settings/SettingsJson.h"
#include "settings/SettingsProvider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using spdlog::level::warn;

constexpr const char* startedOnDefaults =
    "SettingsProvider::SettingsProvider(): failed to initialize settings at startup";

// A studio's settings, all of them other than the defaults where a bad value could hide it: sent on
// the timer to its render host.
json studio() {
    Settings settings;
    ServerSettings& server = settings.serverSettings;
    server.ip = Kestrovanix::Networking::IPAddress::Parse("127.0.0.9");
    server.port = 40123;
    server.broadcast = true;
    server.sendDataOnGenlockSignal = false;
    server.sendDataFrequency = 50;
    TrackerSettings& tracker = settings.trackerSettings;
    tracker.cameraId = 7;
    tracker.placementCode = "BBBB";
    tracker.extrapolationTime = 0.02f;
    tracker.filterSettings.scaleFactor = 0.5f;
    tracker.filterSettings.numberStablePoints = 9;
    tracker.filterSettings.movementThresholds.velocity = 0.25f;
    settings.encoderSettings.focusEncoder = "canon:1";
    settings.fileVersion = 3;
    return settings;
}

// A settings folder of its own, a provider started on it with its log recorded, and the stand-in
// application that an accepted update would reach.
class StartFileTest : public ::testing::Test {
protected:
    StartFileTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_start_XXXXXX").string();
        _root = mkdtemp(pattern.data());
        SettingsProvider::setDefaultSettingsFileLocation(_root.string() + "/");
    }
    ~StartFileTest() override {
        _app.reset();
        _provider.reset();
        SettingsProvider::setDefaultSettingsFileLocation(SettingsProvider::productSettingsFileLocation);
        std::error_code ignored;
        std::filesystem::remove_all(_root, ignored);
    }

    // Starts a provider on text as the settings file, with a fresh log.
    SettingsProvider& startWith(const std::string& text) {
        write(settingsFile(), text);
        _app.reset();
        _log = std::make_shared<KxTest::LogRecorder>();
        _provider = std::make_unique<SettingsProvider>(KxTest::recordingLogger(_log));
        _app.emplace(KxTest::TestApplication::Parts{.logger = KxTest::recordingLogger(_log),
                                                    .settingsProvider = _provider.get()});
        return *_provider;
    }

    static void write(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }
    std::filesystem::path settingsFile() const { return _root / "settings.json"; }

    // The warnings about settings, each of which names what went wrong.
    std::vector<std::string> settingsWarnings() const {
        std::vector<std::string> found;
        for (const KxTest::LogLine& line : _log->lines()) {
            if (line.level == warn && line.text.rfind("Settings::", 0) == 0) found.push_back(line.text);
        }
        return found;
    }

    std::filesystem::path _root;
    std::shared_ptr<KxTest::LogRecorder> _log;
    std::unique_ptr<SettingsProvider> _provider;
    std::optional<KxTest::TestApplication> _app;
};

struct BadValue {
    const char* pointer;        // the field in the studio's settings
    std::optional<json> value;  // empty: the key is left out
    const char* reason;         // what the log says of it
    bool genlock = false;       // the studio sends on genlock pulses instead of the timer
    bool webTakesIt = false;    // the web and a stick read it as the default without a word
};

const BadValue kBadValues[] = {
    {"/trackerSettings/extrapolationTime", json(nullptr),
     "trackerSettings.extrapolationTime null is not a number: it must be from -1 to 1"},
    {"/serverSettings/port", json::array(), "serverSettings.port [] is not a number: it must be from 1 to 65535"},
    {"/trackerSettings/filterSettings/numberStablePoints", json{{"n", 5}},
     R"(trackerSettings.filterSettings.numberStablePoints {"n":5} is not a number: it must be from 0 to 10000)"},
    // Past a float: the reader would refuse the whole text.
    {"/trackerSettings/filterSettings/scaleFactor", 1e39,
     "trackerSettings.filterSettings.scaleFactor 1e+39 is out of range: it must be from 0 to 3.4028235e+38"},
    {"/trackerSettings/filterSettings/scaleFactor", 1e39,
     "trackerSettings.filterSettings.scaleFactor 1e+39 is out of range: it must be from 0 to 3.4028235e+38", true},
    {"/serverSettings/sendDataFrequency", 1e39,
     "serverSettings.sendDataFrequency 1e+39 is out of range: it must be from 0.001 to 1000"},
    // Genlock does not use the rate, but it is read all the same.
    {"/serverSettings/sendDataFrequency", -1e39,
     "serverSettings.sendDataFrequency -1e+39 is out of range: it must be from -3.4028235e+38 to 3.4028235e+38", true},
    {"/trackerSettings/filterSettings/movementThresholds/velocities/velocity", 3.5e38,
     "trackerSettings.filterSettings.movementThresholds.velocities.velocity 3.5e+38 is out of range: it must be from "
     "0 to 3.4028235e+38"},
    {"/serverSettings/broadcast", "yes",
     R"(serverSettings.broadcast "yes": [json.exception.type_error.302] type must be boolean, but is string)"},
    {"/trackerSettings/placementCode", 5,
     "trackerSettings.placementCode 5: [json.exception.type_error.302] type must be string, but is number"},
    {"/encoderSettings/focusEncoder", json(nullptr),
     "encoderSettings.focusEncoder null: [json.exception.type_error.302] type must be string, but is null"},
    {"/serverSettings/ip", "1.2.3", R"(serverSettings.ip "1.2.3" is not an IPv4 address)"},
    {"/serverSettings/ip", "010.0.0.1", R"(serverSettings.ip "010.0.0.1" is not an IPv4 address)"},
    {"/serverSettings/ip", std::nullopt, "serverSettings.ip is missing"},
    {"/serverSettings", "render-host", R"(serverSettings "render-host" is not an object)"},
    {"/serverSettings", json::array({json{{"ip", "127.0.0.9"}}}),
     R"(serverSettings [{"ip":"127.0.0.9"}] is not an object)"},
    // Its default sends to the box itself: asked for by the web, a mistake in a start file.
    {"/serverSettings", std::nullopt, "serverSettings is missing", false, true},
    // Every section is read as carefully as its fields.
    {"/trackerSettings", json(nullptr), "trackerSettings null is not an object"},
    {"/encoderSettings", 5, "encoderSettings 5 is not an object"},
    {"/loggerSettings", "verbose", R"(loggerSettings "verbose" is not an object)"},
    {"/trackerSettings/filterSettings", json::array(), "trackerSettings.filterSettings [] is not an object"},
    {"/trackerSettings/filterSettings/movementThresholds", 0.5,
     "trackerSettings.filterSettings.movementThresholds 0.5 is not an object"},
    {"/trackerSettings/filterSettings/movementThresholds/velocities", json(nullptr),
     "trackerSettings.filterSettings.movementThresholds.velocities null is not an object"},
    // No range of its own, but no 16-bit number is near it.
    {"/fileVersion", 1e20, "fileVersion 1e+20 is out of range"},
};

// The studio's settings in a mode, with the bad value in place, and what they read as at start.
struct StartFile {
    std::string text;
    Settings expected;
};

StartFile startFile(const BadValue& bad) {
    json file = studio();
    file["serverSettings"]["sendDataOnGenlockSignal"] = bad.genlock;
    json expected = file;
    const json::json_pointer pointer(bad.pointer);
    expected[pointer] = json(Settings())[pointer];
    if (bad.value) {
        file[pointer] = *bad.value;
    } else {
        file[pointer.parent_pointer()].erase(pointer.back());
    }
    return {file.dump(4), Settings::fromJsonString(expected.dump())};
}

TEST_F(StartFileTest, ABadValueTakesItsDefaultAndTheRestOfTheFileIsKept) {
    for (const BadValue& bad : kBadValues) {
        const StartFile file = startFile(bad);
        SCOPED_TRACE(file.text);
        SettingsProvider& provider = startWith(file.text);
        EXPECT_EQ(provider.getSettings(), file.expected) << json(*provider.getSettings()).dump();
        EXPECT_EQ(settingsWarnings(),
                  std::vector<std::string>{"Settings::parse: " + std::string(bad.reason) + "; it takes its default"});
        EXPECT_EQ(
            _log->count(spdlog::level::info, "SettingsProvider::SettingsProvider(): settings initialized successfully"),
            1u);
        EXPECT_EQ(read(settingsFile()), file.text);
    }
}

TEST_F(StartFileTest, SeveralBadValuesAreEachNamedOnce) {
    json file = studio();
    file["trackerSettings"]["extrapolationTime"] = nullptr;
    file["trackerSettings"]["filterEnabled"] = 1;
    file["serverSettings"]["ip"] = "render-host";
    file["serverSettings"]["port"] = 0;
    Settings expected = Settings::fromJsonString(studio().dump());
    expected.trackerSettings.extrapolationTime = Settings().trackerSettings.extrapolationTime;
    expected.serverSettings.ip = Settings().serverSettings.ip;
    expected.serverSettings.port = Settings().serverSettings.port;
    SettingsProvider& provider = startWith(file.dump());
    EXPECT_EQ(provider.getSettings(), expected);
    const std::vector<std::string> warnings = settingsWarnings();
    ASSERT_EQ(warnings.size(), 4u) << ::testing::PrintToString(warnings);
    for (const char* field : {"trackerSettings.extrapolationTime null", "trackerSettings.filterEnabled 1",
                              "serverSettings.ip \"render-host\"", "serverSettings.port 0"}) {
        EXPECT_EQ(std::count_if(
                      warnings.begin(), warnings.end(),
                      [&](const std::string& w) { return w.rfind("Settings::parse: " + std::string(field), 0) == 0; }),
                  1)
            << field;
    }
}

struct NoSettingsObject {
    std::string text;
    const char* reason;
};

std::vector<NoSettingsObject> noSettingsObjects() {
    const std::string nested =
        R"({"serverSettings": {"ip": "127.0.0.9"}, "x": )" + std::string(31, '[') + "{}" + std::string(31, ']') + "}";
    return {
        {R"({"serverSettings": {"ip": "127.0.0.9", "port": 40123)", "parse error"},
        {"", "parse error"},
        {nested, "the text nests deeper than 32 levels"},
        {"[" + studio().dump() + "]", "the settings must be a JSON object, not array"},
        {"null", "the settings must be a JSON object, not null"},
        {"5", "the settings must be a JSON object, not number"},
    };
}

TEST_F(StartFileTest, AFileThatIsNoSettingsObjectStartsOnTheDefaults) {
    for (const NoSettingsObject& c : noSettingsObjects()) {
        SCOPED_TRACE(c.text);
        SettingsProvider& provider = startWith(c.text);
        EXPECT_EQ(provider.getSettings(), Settings());
        EXPECT_EQ(_log->countContaining(std::string("Settings::parse: failed to read settings: ")), 1u);
        EXPECT_EQ(_log->countContaining(c.reason), 1u);
        EXPECT_EQ(_log->count(warn, startedOnDefaults), 1u);
        EXPECT_EQ(_log->countContaining("it takes its default"), 0u);
        EXPECT_EQ(read(settingsFile()), c.text);
    }
}

TEST_F(StartFileTest, TheWebAndAStickStillRefuseTheWholeText) {
    const std::string held = studio().dump(4);
    SettingsProvider& provider = startWith(held);
    const Settings studioSettings = *provider.getSettings();
    const std::filesystem::path stick = _root / "stick.json";
    std::vector<NoSettingsObject> texts = noSettingsObjects();
    for (const BadValue& bad : kBadValues) {
        if (!bad.webTakesIt) texts.push_back({startFile(bad).text, bad.reason});
    }
    for (const NoSettingsObject& c : texts) {
        SCOPED_TRACE(c.text);
        const auto refusals = [&] { return _log->countContaining("Settings::parse: failed to read settings: "); };
        const std::size_t before = refusals();
        const std::size_t named = _log->countContaining(c.reason);
        EXPECT_FALSE(provider.updateSettingsFile(c.text));
        write(stick, c.text);
        EXPECT_FALSE(provider.updateSettingsFile(stick));
        EXPECT_EQ(refusals(), before + 2);
        EXPECT_EQ(_log->countContaining(c.reason), named + 2);
        EXPECT_EQ(provider.getSettings(), studioSettings);
        EXPECT_EQ(read(settingsFile()), held);
    }
    EXPECT_TRUE(_app->restartCalls().empty());
}

}  // namespace

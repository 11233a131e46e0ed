// What the service cannot run with is refused on every way in: the web and a USB stick refuse the
// whole text, the file at start the field alone. Numbers are judged as the text wrote them, before
// they are narrowed to their fields.

#include "ProviderFixture.h"

#include <string>
#include <vector>

namespace {

using KxTest::ProviderTest;
using spdlog::level::warn;

// Gives the settings parser texts with one bad value or a wrong overall shape and checks the exact
// reason logged, then the bounds that must still pass. The text builders wrap one another, from
// movement thresholds through filter settings to the tracker section, so a case spells out just
// the member it is about. The later tests send such texts through updates and start-up and check
// that the settings held and the file on disk come out as they should. The prefix below opens the
// line of a refused text, and the tests append the reason to it.
constexpr const char* refusal = "Settings::parse: failed to read settings: ";

// A text of the sample settings sent on the timer, with one member replaced.
std::string timerSettingsWith(const std::string& section, const std::string& member) {
    // Genlock is turned off explicitly because it is on when left out, and the rate's range is
    // checked only when it is off. The object is left open for the returns below to close.
    std::string text = R"({"serverSettings": {"ip": "127.0.0.1", "sendDataOnGenlockSignal": false)";
    // A server member joins the object already open, as a second "serverSettings" key would be a
    // duplicate. For "port": 0 the text ends in "sendDataOnGenlockSignal": false, "port": 0}}.
    if (section == "serverSettings") return text + ", " + member + "}}";
    // Any other section closes the server object and opens its own: cameraId 256 gives
    // {"serverSettings": {...}, "trackerSettings": {"cameraId": 256}}.
    return text + R"(}, ")" + section + R"(": {)" + member + "}}";
}

// The member is pasted in as it stands, so it may also be several members with commas between
// them.
std::string filterWith(const std::string& member) {
    return timerSettingsWith("trackerSettings", R"("filterSettings": {)" + member + "}");
}

// Adds one more object inside the filter settings, so the member sits four objects deep, counting
// the outermost.
std::string thresholdsWith(const std::string& member) {
    return filterWith(R"("movementThresholds": {)" + member + "}");
}

// Settings with an object 33 levels deep among them.
std::string deeplyNested() {
    // The outer object is level 1, the 31 arrays are levels 2 to 32 and the inner {} is level 33,
    // one past the limit. The text is valid JSON otherwise, so its depth alone is the reason for
    // the refusal.
    return R"({"serverSettings": {"ip": "127.0.0.1"}, "x": )" + std::string(31, '[') + "{}" + std::string(31, ']') +
           "}";
}

TEST_F(ProviderTest, ParseRefusesWhatTheServiceCannotRunWithNamingFieldValueAndRange) {
    const SettingsProvider& provider = start();
    struct Case {
        std::string text;
        // What follows the shared prefix, to the end of the line: the dotted path of the field,
        // the value and its range, or what is wrong with the text as a whole.
        const char* reason;
    };
    // Several values would look valid once narrowed: 4294967336 is 2^32 + 40 and would become port
    // 40, 70000 would become 4464 in 16 bits, and cameraId 256 would become 0 in 8 bits. Exposure
    // 65535 would turn into -1. The value in a message is the parsed number written out again, so
    // 1e9 appears as 1000000000.0 and 1e7 as 10000000.0. The upper bound 3.4028235e+38 is the
    // largest finite float.
    const Case cases[] = {
        {timerSettingsWith("serverSettings", R"("port": 70000)"),
         "serverSettings.port 70000 is out of range: it must be from 1 to 65535"},
        {timerSettingsWith("serverSettings", R"("port": -1)"),
         "serverSettings.port -1 is out of range: it must be from 1 to 65535"},
        {timerSettingsWith("serverSettings", R"("port": 4294967336)"),
         "serverSettings.port 4294967336 is out of range: it must be from 1 to 65535"},
        {timerSettingsWith("serverSettings", R"("port": 0)"),
         "serverSettings.port 0 is out of range: it must be from 1 to 65535"},
        // The reader would take a boolean as 0 or 1, a string not at all, and cut a fraction.
        {timerSettingsWith("serverSettings", R"("port": false)"),
         "serverSettings.port false is not a number: it must be from 1 to 65535"},
        {timerSettingsWith("serverSettings", R"("port": true)"),
         "serverSettings.port true is not a number: it must be from 1 to 65535"},
        {timerSettingsWith("serverSettings", R"("port": "40000")"),
         "serverSettings.port \"40000\" is not a number: it must be from 1 to 65535"},
        {timerSettingsWith("serverSettings", R"("port": 40000.5)"),
         "serverSettings.port 40000.5 is not a whole number: it must be from 1 to 65535"},
        {timerSettingsWith("serverSettings", R"("sendDataFrequency": 0)"),
         "serverSettings.sendDataFrequency 0 is out of range: it must be from 0.001 to 1000"},
        {timerSettingsWith("serverSettings", R"("sendDataFrequency": -5)"),
         "serverSettings.sendDataFrequency -5 is out of range: it must be from 0.001 to 1000"},
        {timerSettingsWith("serverSettings", R"("sendDataFrequency": 1e-30)"),
         "serverSettings.sendDataFrequency 1e-30 is out of range: it must be from 0.001 to 1000"},
        {timerSettingsWith("serverSettings", R"("sendDataFrequency": 0.000999)"),
         "serverSettings.sendDataFrequency 0.000999 is out of range: it must be from 0.001 to 1000"},
        {timerSettingsWith("serverSettings", R"("sendDataFrequency": 1000.001)"),
         "serverSettings.sendDataFrequency 1000.001 is out of range: it must be from 0.001 to 1000"},
        {timerSettingsWith("serverSettings", R"("sendDataFrequency": 1e9)"),
         "serverSettings.sendDataFrequency 1000000000.0 is out of range: it must be from 0.001 to 1000"},
        // Genlock does not use the rate, but it stays a number.
        {R"({"serverSettings": {"ip": "127.0.0.1", "sendDataFrequency": true}})",
         "serverSettings.sendDataFrequency true is not a number: it must be from 0.001 to 1000"},
        {timerSettingsWith("trackerSettings", R"("cameraId": 256)"),
         "trackerSettings.cameraId 256 is out of range: it must be from 0 to 255"},
        {timerSettingsWith("trackerSettings", R"("cameraId": 7.9)"),
         "trackerSettings.cameraId 7.9 is not a whole number: it must be from 0 to 255"},
        {timerSettingsWith("trackerSettings", R"("zylExposure": 70000)"),
         "trackerSettings.zylExposure 70000 is out of range: it must be from -32768 to 32767"},
        {timerSettingsWith("trackerSettings", R"("zylExposure": 65535)"),
         "trackerSettings.zylExposure 65535 is out of range: it must be from -32768 to 32767"},
        {timerSettingsWith("trackerSettings", R"("zylExposure": -32769)"),
         "trackerSettings.zylExposure -32769 is out of range: it must be from -32768 to 32767"},
        {timerSettingsWith("trackerSettings", R"("extrapolationTime": "0.1")"),
         "trackerSettings.extrapolationTime \"0.1\" is not a number: it must be from -1 to 1"},
        {timerSettingsWith("trackerSettings", R"("extrapolationTime": 1e7)"),
         "trackerSettings.extrapolationTime 10000000.0 is out of range: it must be from -1 to 1"},
        {timerSettingsWith("trackerSettings", R"("extrapolationTime": -1.5)"),
         "trackerSettings.extrapolationTime -1.5 is out of range: it must be from -1 to 1"},
        {filterWith(R"("numberStablePoints": 4294967295)"),
         "trackerSettings.filterSettings.numberStablePoints 4294967295 is out of range: it must be from 0 to 10000"},
        {filterWith(R"("numberStablePoints": 5.5)"),
         "trackerSettings.filterSettings.numberStablePoints 5.5 is not a whole number: it must be from 0 to 10000"},
        {filterWith(R"("scaleFactor": -0.5)"),
         "trackerSettings.filterSettings.scaleFactor -0.5 is out of range: it must be from 0 to 3.4028235e+38"},
        {filterWith(R"("scaleFactor": true)"),
         "trackerSettings.filterSettings.scaleFactor true is not a number: it must be from 0 to 3.4028235e+38"},
        {thresholdsWith(R"("velocities": {"localAngularVelocity": -0.25})"),
         "trackerSettings.filterSettings.movementThresholds.velocities.localAngularVelocity -0.25 is out of range: "
         "it must be from 0 to 3.4028235e+38"},
        {thresholdsWith(R"("velocities": {"velocity": -0.25})"),
         "trackerSettings.filterSettings.movementThresholds.velocities.velocity -0.25 is out of range: it must be "
         "from 0 to 3.4028235e+38"},
        {thresholdsWith(R"("maxDistanceBetweenFilteredAndOriginal": -0.25)"),
         "trackerSettings.filterSettings.movementThresholds.maxDistanceBetweenFilteredAndOriginal -0.25 is out of "
         "range: it must be from 0 to 3.4028235e+38"},
        {thresholdsWith(R"("maxAngleBetweenFilteredAndOriginal": -0.25)"),
         "trackerSettings.filterSettings.movementThresholds.maxAngleBetweenFilteredAndOriginal -0.25 is out of "
         "range: it must be from 0 to 3.4028235e+38"},
        // Clamped for their range, but whole numbers all the same.
        {R"({"loggerSettings": {"consoleLevel": true}})",
         "loggerSettings.consoleLevel true is not a number: it must be from 0 to 6"},
        {R"({"loggerSettings": {"syslogLevel": 2.5}})",
         "loggerSettings.syslogLevel 2.5 is not a whole number: it must be from 0 to 6"},
        // Refused before a document is built.
        {deeplyNested(), "the text nests deeper than 32 levels"},
        {"null", "the settings must be a JSON object, not null"},
        {"[]", "the settings must be a JSON object, not array"},
        {"5", "the settings must be a JSON object, not number"},
        {R"("{}")", "the settings must be a JSON object, not string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(provider.parse(c.text));
        // The recorder is shared by all the cases, so a count of one also needs every reason in
        // the table to be different. A new case that repeats a field and value would count two.
        EXPECT_EQ(logged(warn, refusal + std::string(c.reason)), 1u);
    }
}

TEST_F(ProviderTest, ParseTakesTheBoundsThemselvesAndRatesThatGenlockDoesNotUse) {
    const SettingsProvider& provider = start();
    // Each bounded field is tried at its ends, as with port 1 and 65535 or exposure -32768 and
    // 32767. 2.55e2 is 255 and 1e4 is 10000: both are read as floating-point numbers but have no
    // fraction and lie on the bound, so they pass as whole numbers.
    const std::string texts[] = {
        "{}",
        timerSettingsWith("serverSettings", R"("port": 1, "sendDataFrequency": 1000)"),
        timerSettingsWith("serverSettings", R"("port": 65535, "sendDataFrequency": 0.001)"),
        // Genlock pulses make the period: the rate is not used.
        R"({"serverSettings": {"ip": "127.0.0.1", "sendDataFrequency": 0}})",
        R"({"serverSettings": {"ip": "127.0.0.1", "sendDataOnGenlockSignal": true, "sendDataFrequency": -5}})",
        timerSettingsWith("trackerSettings", R"("cameraId": 255, "extrapolationTime": -1, "zylExposure": -32768)"),
        timerSettingsWith("trackerSettings", R"("cameraId": 0, "extrapolationTime": 1, "zylExposure": 32767)"),
        // Whole numbers written as fractions or with an exponent.
        timerSettingsWith("trackerSettings", R"("cameraId": 2.55e2, "filterSettings": {"numberStablePoints": 1e4})"),
        filterWith(R"("numberStablePoints": 10000, "scaleFactor": 0)"),
        thresholdsWith(R"("velocities": {"localAngularVelocity": 0, "velocity": 0},)"
                       R"( "maxDistanceBetweenFilteredAndOriginal": 0, "maxAngleBetweenFilteredAndOriginal": 0)"),
        // Log levels are clamped, not refused.
        R"({"loggerSettings": {"consoleLevel": 42, "syslogLevel": -7}})",
        // The version is not checked.
        R"({"fileVersion": 2.5})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Shows acceptance alone; the values that come out are checked after the loop for the
        // port.
        EXPECT_TRUE(provider.parse(text));
    }
    // The top port must come through unchanged, where a signed 16-bit field would turn it into -1.
    // The result is dereferenced directly, so the text has to be one that parses.
    EXPECT_EQ(provider.parse(timerSettingsWith("serverSettings", R"("port": 65535)"))->serverSettings.port, 65535);
    // Written with a fraction of zero, it is still a whole number.
    EXPECT_EQ(provider.parse(timerSettingsWith("serverSettings", R"("port": 40000.0)"))->serverSettings.port, 40000);
}

TEST_F(ProviderTest, RefusedSettingsChangeNothingOnAnyWayIn) {
    const std::string held = Settings::toJsonString(KxTest::sampleSettings(), 4);
    // In place before the start, so the settings held differ from the defaults. A refusal that
    // wrongly fell back to the defaults would otherwise go unnoticed.
    KxTest::writeFile(settingsFile(), held);
    SettingsProvider& provider = start();
    const std::filesystem::path stick = _root / "stick" / "settings.json";
    std::filesystem::create_directories(stick.parent_path());
    // The first two are spelled as std::string because all elements of the braced list must have
    // one type for the loop to deduce it.
    for (const std::string& text :
         {std::string("null"), std::string("[]"), timerSettingsWith("serverSettings", R"("port": 70000)"),
          timerSettingsWith("serverSettings", R"("port": true)"),
          timerSettingsWith("trackerSettings", R"("cameraId": 7.9)"), deeplyNested()}) {
        SCOPED_TRACE(text);
        // The overload decides the meaning: a std::string is the settings text itself, while a
        // path names a file to read. Passing the stick's path as a string would have it parsed as
        // JSON.
        EXPECT_FALSE(provider.updateSettingsFile(text));
        KxTest::writeFile(stick, text);
        EXPECT_FALSE(provider.updateSettingsFile(stick));
        // The provider is started once for all the texts, so a change let through by one of them
        // would also show in the rounds after it.
        EXPECT_EQ(provider.getSettings(), KxTest::sampleSettings());
        EXPECT_EQ(KxTest::readFile(settingsFile()), held);
        // A restart belongs to accepted settings, so a refusal on either way must not ask for one.
        EXPECT_TRUE(_app->restartCalls().empty());
    }
}

// Only a text that is no settings object at all gives the defaults at start; a field of it that the
// reader cannot take keeps its default alone (tests/box_settings).
TEST_F(ProviderTest, AFileAtStartThatIsNoSettingsObjectGivesTheDefaultsAndIsKept) {
    struct Case {
        std::string text;
        const char* reason;
    };
    // The first text holds a complete settings object, but inside an array: it must not be
    // unwrapped, and its address must not be taken. The second fails on depth, although its server
    // settings are valid.
    const Case cases[] = {
        {R"([{"serverSettings": {"ip": "10.0.0.5"}}])", "the settings must be a JSON object, not array"},
        {deeplyNested(), "the text nests deeper than 32 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KxTest::writeFile(settingsFile(), c.text);
        // A fresh recorder for each start, since the constructor's failure line is the same in
        // both cases and would count two in the second.
        _log = std::make_shared<KxTest::LogRecorder>();
        SettingsProvider& provider = start();
        EXPECT_EQ(provider.getSettings(), Settings());
        EXPECT_EQ(logged(warn, refusal + std::string(c.reason)), 1u);
        EXPECT_EQ(logged(warn, "SettingsProvider::SettingsProvider(): failed to initialize settings at startup"), 1u);
        // Separates this fallback from the one by field: the text is given up as a whole, so no
        // line may speak of a single field taking its default.
        EXPECT_EQ(_log->countContaining("it takes its default"), 0u);
        // Falling back must leave the rejected text on disk, byte for byte.
        EXPECT_EQ(KxTest::readFile(settingsFile()), c.text);
    }
}

}  // namespace

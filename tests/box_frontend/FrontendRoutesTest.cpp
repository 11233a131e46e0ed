/*
 * Calls the server's routes for settings, recording, movement thresholds and encoders, and
 * compares the answers with the objects behind them. The fixture shares its settings provider,
 * status board, recorder and encoder manager with the server, so a test can set up state directly
 * and read it over HTTP, or post a change and look at the object. The fixture is new for each
 * test, but within a test the requests build on each other: many expected answers hold only in the
 * order given.
 */
#include "FrontendFixture.h"

#include "settings/SettingsJson.h"
#include "system/LogText.h"

#include <nlohmann/json.hpp>

namespace {

using KxTest::Answer;
using KxTest::eventually;
using nlohmann::json;

class FrontendRoutesTest : public KxTest::FrontendTest {
protected:
    void SetUp() override { start(); }

    // What the provider holds in memory; fileThresholds() reads the same part from the settings
    // file, so the two together show that a change was both taken and saved.
    Kestrovanix::TrackingState::Filter::MovementThresholds heldThresholds() const {
        return _provider->getSettings()->trackerSettings.filterSettings.movementThresholds;
    }
    json fileThresholds() const {
        return json::parse(KxTest::readText(settingsFile()))["trackerSettings"]["filterSettings"]["movementThresholds"];
    }
};

TEST_F(FrontendRoutesTest, GetSettingsGivesTheHeldSettingsAtIndentationZero) {
    const Answer answer = get("/getsettings");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(answer.body, Settings::toJsonString(*_provider->getSettings(), 0));
    // rfind with position 0 can match only at the start, so this checks a prefix. Indentation 0
    // still breaks lines but puts no spaces before them, unlike -1, which gives a single line.
    EXPECT_EQ(answer.body.rfind("{\n\"encoderSettings\": {\n\"focusEncoder\": \"Focus (S/N: 1)\",", 0), 0u);
}

TEST_F(FrontendRoutesTest, ApplySettingsAnswersWhetherTheProviderTookThem) {
    Settings changed = *_provider->getSettings();
    changed.trackerSettings.cameraId = 5;
    const std::string text = Settings::toJsonString(changed, -1);
    Settings again = changed;
    again.trackerSettings.cameraId = 6;
    // Read as the tracker defaults, it would be a change.
    json withoutTracker = changed;
    withoutTracker["trackerSettings"] = nullptr;
    // The order matters: the first text is taken, and the same text again gets 304 because it
    // changes nothing. Unreadable or unacceptable settings get 304 as well.
    const struct {
        std::string body;
        const char* contentType;
        int status;
    } cases[] = {
        {text, "application/json", 200},
        {text, "application/json", 304},
        {"{not json", "application/json", 304},
        {R"({"trackerSettings":{"environmentCode":""}})", "application/json", 304},
        {R"({"trackerSettings":{"placementCode":" \t"}})", "application/json", 304},
        {withoutTracker.dump(), "application/json", 304},
        {"null", "application/json", 304},
        // The body is read as settings whatever its content type says.
        {Settings::toJsonString(again, -1), "application/x-www-form-urlencoded", 200},
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.body);
        const Answer answer = post("/applysettings", request.body, request.contentType);
        EXPECT_EQ(answer.status, request.status);
        EXPECT_EQ(answer.body, "");
        // At least once, not exactly once, since the same text is posted twice.
        EXPECT_GE(logged(spdlog::level::trace, "Apply settings: " + Utils::sanitizeForLog(request.body)), 1u);
    }
    // The last body differs from the first past the part that is logged.
    EXPECT_EQ(logged(spdlog::level::trace, "Apply settings: " + Utils::sanitizeForLog(text)), 3u);
    EXPECT_EQ(_provider->getSettings()->trackerSettings.cameraId, 6);
    // One restart for each of the two 200 answers, none for the six 304.
    EXPECT_EQ(_app->restartCalls().size(), 2u);
}

TEST_F(FrontendRoutesTest, RecordingStartsAndStopsAndAnswersWhetherThatWasSound) {
    // Recording counts as sound only while tracking, so the state is set before the first start.
    _status->setState(AppState::Tracking6Dof);
    EXPECT_EQ(get("/debug/record/start").status, 200);
    feedSample(0.5f, 0.5f);
    EXPECT_EQ(get("/debug/record/state").body, "{\n\"enabled\": true,\n\"recordedSamplesCount\": 1\n}");
    // A second start still starts over, and says it was not sound.
    EXPECT_EQ(get("/debug/record/start").status, 500);
    // The count is back from 1 to 0: the second start dropped the sample despite its status 500.
    const Answer state = get("/debug/record/state");
    EXPECT_EQ(state.body, "{\n\"enabled\": true,\n\"recordedSamplesCount\": 0\n}");
    EXPECT_EQ(state.contentType, "application/json");

    EXPECT_EQ(get("/debug/record/stop").status, 200);
    // The recording started over and got no sample since, so there is nothing to suggest
    // thresholds from.
    EXPECT_EQ(get("/debug/record/filterthresholds").status, 500);
    EXPECT_EQ(get("/debug/record/stop").status, 500);

    // Outside tracking both still act.
    _status->setState(AppState::ZylDisconnected);
    EXPECT_EQ(get("/debug/record/start").status, 500);
    // Asks the recorder itself, as the status 500 alone does not tell whether the start took
    // effect.
    EXPECT_TRUE(_recorder.isRecording());
    EXPECT_EQ(get("/debug/record/stop").status, 500);
    EXPECT_FALSE(_recorder.isRecording());
}

TEST_F(FrontendRoutesTest, DownloadStopsTheRecordingAndSuggestsThresholds) {
    _status->setState(AppState::Tracking3Dof);
    ASSERT_EQ(get("/debug/record/start").status, 200);
    // The suggestion below equals the larger value of each kind, 0.1 and 0.25, both from this
    // sample. As a float 0.1 is not exact, hence the 0.10000000149011612; 0.25 is.
    feedSample(0.1f, 0.25f);
    feedSample(0.05f, 0.125f);

    const Answer download = getSlow("/debug/record/download");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.contentType, "application/octet-stream");
    // The value of appVersion is given as JSON text, so it brings its own quotes.
    EXPECT_EQ(download.body,
              Kestrovanix::dumpToJsonText(_recorder.getRecordedDump(), {{"appVersion", R"("1.0.0-rc.4")"}}));
    const json dump = json::parse(download.body);
    EXPECT_EQ(dump.at("appVersion"), "1.0.0-rc.4");
    // Parsing and dumping again gives the same bytes only if the download is compact JSON with its
    // keys in the library's sorted order.
    EXPECT_EQ(dump.dump(), download.body);
    // No stop was requested: the download itself ended the recording.
    EXPECT_EQ(json::parse(get("/debug/record/state").body).at("enabled"), false);

    const Answer suggestion = get("/debug/record/filterthresholds");
    EXPECT_EQ(suggestion.status, 200);
    EXPECT_EQ(suggestion.contentType, "application/json");
    EXPECT_EQ(suggestion.body, R"({"localAngularVelocity":0.25,"velocity":0.10000000149011612})");
}

TEST_F(FrontendRoutesTest, ApplyThresholdsWritesBothVelocitiesAndNothingElse) {
    const Settings before = *_provider->getSettings();
    // Each case starts from the thresholds the one before left. So "{}" takes the velocity from
    // 0.75 down to 0.01, and "[]", which also reads as both members absent, then finds nothing to
    // change.
    const struct {
        const char* body;
        int status;
        float localAngularVelocity;
        float velocity;
    } cases[] = {
        {R"({"localAngularVelocity":0.5,"velocity":0.25})", 200, 0.5f, 0.25f},
        // An absent member is 0.01, not the held value.
        {R"({"velocity":0.75})", 200, 0.01f, 0.75f},
        {"{}", 200, 0.01f, 0.01f},
        // The same again changes nothing, which the provider refuses.
        {"[]", 500, 0.01f, 0.01f},
        {R"({"localAngularVelocity":2})", 200, 2.0f, 0.01f},
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.body);
        const Answer answer = post("/debug/record/filterthresholds/apply", request.body);
        EXPECT_EQ(answer.status, request.status);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(heldThresholds().localAngularVelocity, request.localAngularVelocity);
        EXPECT_EQ(heldThresholds().velocity, request.velocity);
        EXPECT_GE(logged(spdlog::level::trace,
                         std::string("GET:/debug/record/filterthresholds/apply : request body: ") + request.body),
                  1u);
    }
    // Only the angular velocity is set here. The last case leaves the velocity at 0.01, so the
    // comparison also needs that to be the value it started with.
    Settings expected = before;
    expected.trackerSettings.filterSettings.movementThresholds.localAngularVelocity = 2.0f;
    EXPECT_EQ(*_provider->getSettings(), expected);
    // The file holds the float 0.01 widened to a double, with the digits that come of it.
    EXPECT_EQ(fileThresholds().at("velocities").at("velocity").dump(), "0.009999999776482582");
}

TEST_F(FrontendRoutesTest, ApplyThresholdsFailsOnWhatItCannotRead) {
    const Settings before = *_provider->getSettings();
    // A member that is present but no number fails, null included; only an absent one falls back
    // to 0.01.
    for (const char* body :
         {R"({"velocity":"0.5"})", R"({"localAngularVelocity":true})", R"({"velocity":null})", "not json", ""}) {
        SCOPED_TRACE(body);
        const Answer answer = post("/debug/record/filterthresholds/apply", body);
        EXPECT_EQ(answer.status, 500);
        // The HTTP library sets this header when a handler throws, so the 500 comes from an
        // exception and not from a refusal by the provider.
        EXPECT_FALSE(answer.exceptionWhat.empty());
    }
    EXPECT_EQ(*_provider->getSettings(), before);
}

TEST_F(FrontendRoutesTest, EncoderRoutesListTheDevicesAndGiveTheRoleValues) {
    // The encoder manager finds and reads its devices in the background; asked at once, the routes
    // could still answer with an empty list or without a value.
    ASSERT_TRUE(eventually([&] { return _encoders->getEncodersIdentifiers().size() == 2; }));
    ASSERT_TRUE(eventually([&] { return get("/encoderValues").body.find("1234") != std::string::npos; }));

    const Answer list = get("/getencoderslist");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.contentType, "application/json");
    EXPECT_EQ(list.body, "{\n\"encoders\": [\n\"Focus (S/N: 1)\",\n\"Spare (S/N: 9)\"\n]\n}");
    EXPECT_EQ(logged(spdlog::level::trace, "Get encoders list: Focus (S/N: 1)"), 1u);
    EXPECT_EQ(logged(spdlog::level::trace, "Get encoders list: Spare (S/N: 9)"), 1u);

    const Answer values = get("/encoderValues");
    EXPECT_EQ(values.status, 200);
    EXPECT_EQ(values.contentType, "application/json");
    // Only the focus role has an encoder in the fixture's settings. The spare one is plugged in
    // and listed, but has no role, so its 55 appears nowhere and the other roles are null.
    EXPECT_EQ(values.body, R"({"focus":1234,"iris":null,"zoom":null})");
}

}  // namespace

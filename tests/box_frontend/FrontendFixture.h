#pragma once
// The web frontend's real server on 127.0.0.1 and a free port, over the stand-in Application with
// a settings provider on a temporary folder, a real recorder and status board, an encoder manager
// on fake lens encoders and a recording command runner.

#include "FakeLensEncoders.h"
#include "encoders/EncoderManager.h"
#include "frontend/FrontendServer.h"
#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/boxtest/RecordingCommandRunner.h"
#include "kestrovanix/boxtest/TestApplication.h"
#include "kestrovanix/testsupport/Eventually.h"
#include "led/LedController.h"
#include "recorder/TrackingDataRecorder.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "updater/Updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace KxTest {

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

inline std::string currentHostName() {
    char name[64] = {};
    EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
    return name;
}

// What a request got back; status -1 when it got no answer.
struct Answer {
    int status = -1;
    std::string body;
    std::string contentType;
    std::string exceptionWhat;
};

class FrontendTest : public ::testing::Test {
protected:
    static constexpr const char* focusIdentifier = "Focus (S/N: 1)";
    static constexpr const char* spareIdentifier = "Spare (S/N: 9)";

    FrontendTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_frontend_XXXXXX").string();
        _root = mkdtemp(pattern.data());
        std::filesystem::create_directories(_root / "etc");
        std::filesystem::create_directories(_root / "www");
        SettingsProvider::setDefaultSettingsFileLocation((_root / "etc").string() + "/");
        Settings settings;
        settings.encoderSettings.focusEncoder = focusIdentifier;
        writeText(settingsFile(), Settings::toJsonString(settings, 4));
        _provider = std::make_unique<SettingsProvider>(recordingLogger(_log));
        testing::internal::CaptureStdout();
        _status = std::make_unique<AppStatus>(_led, [] { return std::vector<Utils::InterfaceAddress>{}; });
        testing::internal::GetCapturedStdout();
        startEncoders();
        _app.emplace(TestApplication::Parts{.logger = recordingLogger(_log),
                                            .settingsProvider = _provider.get(),
                                            .ledController = &_led,
                                            .appStatus = _status.get(),
                                            .encoderManager = _encoders,
                                            .trackingRecorder = &_recorder,
                                            .updater = _updater});
        _encoders->run();
    }
    ~FrontendTest() override {
        _server.reset();
        _app.reset();
        _encoders.reset();
        SettingsProvider::setDefaultSettingsFileLocation(SettingsProvider::productSettingsFileLocation);
        std::error_code ignored;
        std::filesystem::remove_all(_root, ignored);
    }

    // The host as the tests see it: everything in the temporary folder.
    FrontendServer::Host host() const {
        FrontendServer::Host host;
        host.staticFolder = _root / "www";
        host.logFile = _root / "kestrovanix.log";
        host.hostsFile = _root / "hosts";
        host.commandRunner = _runner;
        host.listInterfaces = [this] {
            const std::lock_guard lock(_interfacesMutex);
            return _interfaces;
        };
        return host;
    }

    // Starts the server and waits until it listens.
    void start(FrontendServer::Host chosen) {
        _server = std::make_unique<FrontendServer>(recordingLogger(_log), "127.0.0.1", 0, std::move(chosen));
        ASSERT_TRUE(eventually([&] { return _server->boundPort() > 0; }));
    }
    void start() { start(host()); }

    httplib::Client client() const {
        httplib::Client client("127.0.0.1", _server->boundPort());
        // Sanitizer builds answer slowly.
        client.set_read_timeout(std::chrono::seconds(60));
        return client;
    }

    static Answer answerOf(const httplib::Result& result) {
        if (!result) return {};
        return {result->status, result->body, result->get_header_value("Content-Type"),
                result->get_header_value("EXCEPTION_WHAT")};
    }
    Answer get(const std::string& path) const { return answerOf(client().Get(path.c_str())); }
    // A slow route's answer. The address's earlier slow answers hold its two slots until their workers
    // are done, a moment after their last bytes: a 503 meanwhile is asked again, as a browser does.
    Answer getSlow(const std::string& path) const {
        Answer answer;
        eventually([&] {
            answer = get(path);
            return answer.status != 503;
        });
        return answer;
    }
    Answer post(const std::string& path, const std::string& body,
                const std::string& contentType = "application/json") const {
        return answerOf(client().Post(path.c_str(), body, contentType.c_str()));
    }

    void setInterfaces(std::vector<Utils::InterfaceAddress> interfaces) {
        const std::lock_guard lock(_interfacesMutex);
        _interfaces = std::move(interfaces);
    }
    std::filesystem::path settingsFile() const { return _root / "etc" / "settings.json"; }
    std::size_t logged(spdlog::level::level_enum level, const std::string& text) const {
        return _log->count(level, text);
    }

    // One sample as the sender would hand it to the recorder.
    void feedSample(float velocity, float localAngularVelocity) {
        Kestrovanix::Zyl::Tracking::State state{};
        state.velocity = {velocity, 0.0f, 0.0f};
        state.localAngularVelocity = {0.0f, localAngularVelocity, 0.0f};
        _recorder.onSendTrackingData(state, std::chrono::steady_clock::now(), std::nullopt);
    }

    std::filesystem::path _root;
    std::shared_ptr<LogRecorder> _log = std::make_shared<LogRecorder>();
    std::shared_ptr<RecordingCommandRunner> _runner = std::make_shared<RecordingCommandRunner>();
    mutable std::mutex _interfacesMutex;  // guards _interfaces, read by the server's workers
    std::vector<Utils::InterfaceAddress> _interfaces;
    std::unique_ptr<SettingsProvider> _provider;
    LedController _led{LedThreads::None};
    std::unique_ptr<AppStatus> _status;
    Kestrovanix::TrackingDataRecorder _recorder;
    Kestrovanix::LensEncoderWrapper::Testing::EncoderBench _bench;
    std::shared_ptr<EncoderManager> _encoders;
    // Its commands go to the process's current runner.
    std::shared_ptr<Updater> _updater = std::make_shared<Updater>(recordingLogger(_log));
    std::optional<TestApplication> _app;
    std::unique_ptr<FrontendServer> _server;

private:
    void startEncoders() {
        _bench.plug("Focus", "1")->single = 1234;
        _bench.plug("Spare", "9")->single = 55;
        _encoders =
            std::make_shared<EncoderManager>(recordingLogger(_log), _bench.managerSeams(std::chrono::milliseconds(5)));
    }
};

}  // namespace KxTest

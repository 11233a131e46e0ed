#pragma once
// A tracking data provider built in a temporary working folder that holds the libraries a test
// chooses, with settings, status board and log installed in the stand-in Application, and an
// optional simulated tracker on 127.0.0.2 that the provider's network accepts.

#include "FakeGpio.h"
#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/boxtest/TestApplication.h"
#include "led/LedController.h"
#include "settings/SettingsJson.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "tracking/TrackingDataProvider.h"

#include <kestrovanix/arbitrary2d/Serialization.h>
#include <kestrovanix/sim/SimTracker.h>
#include <kestrovanix/sim/TcpListener.h>
#include <kestrovanix/sim/UdpAnnouncer.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KxTest {

namespace fs = std::filesystem;

inline const fs::path outputFolder = KX_OUTPUT_DIR;
inline const fs::path deviceNetworkFile = outputFolder / "libKestrovanixDeviceNetwork.so";
inline const fs::path selectorFile = outputFolder / "libKestrovanixZylEnvironmentSelector.so";
inline const fs::path arbitrary2dFile = outputFolder / "libKestrovanixZylEnvironmentArbitrary2D.so";
inline const fs::path pillarsFile = outputFolder / "libKestrovanixZylEnvironmentPillars.so";

inline constexpr const char* trackerAddress = "127.0.0.2";

// A square of markers on a ceiling at 3 m.
inline std::string ceilingCode() {
    return "KestrovanixZylEnvironmentArbitrary2D~" +
           Kestrovanix::Zyl::Environment::Arbitrary2D::Serialization::toText(
               {{{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}}, 3.0f, false});
}

// A simulated tracker announcing itself on 127.0.0.2 and serving its link there. It announces
// often, so that a network made after an announcement finds it soon.
class SimLink {
public:
    explicit SimLink(std::vector<Kestrovanix::Sim::NodeConfig> nodes = {Kestrovanix::Sim::NodeConfig{}})
        : tracker(std::move(nodes)),
          _listener(tracker, trackerAddress),
          _announcer(trackerAddress, Kestrovanix::Sim::AnnouncementPort, std::chrono::milliseconds(50)) {}

    Kestrovanix::Sim::SimTracker tracker;

private:
    Kestrovanix::Sim::TcpListener _listener;
    Kestrovanix::Sim::UdpAnnouncer _announcer;
};

class TrackingProviderTest : public ::testing::Test {
protected:
    TrackingProviderTest() {
        _gpio.reset();
        _gpio.addChip(4, 32);
        _led.emplace(LedThreads::None);
        std::string pattern = (fs::temp_directory_path() / "kx_tracking_XXXXXX").string();
        _root = mkdtemp(pattern.data());
        fs::create_directories(_root / "etc");
        fs::create_directories(_root / "work");
        _previousFolder = fs::current_path();
        fs::current_path(_root / "work");
        SettingsProvider::setDefaultSettingsFileLocation((_root / "etc").string() + "/");
        _settings.environmentCode = ceilingCode();
        _settings.zylExposure = 150;
        _settings.extrapolationTime = 0.04f;
    }
    ~TrackingProviderTest() override {
        _provider.reset();
        _app.reset();
        _status.reset();
        _settingsProvider.reset();
        TrackingDataProvider::setTrackerAddress(std::nullopt);
        SettingsProvider::setDefaultSettingsFileLocation(SettingsProvider::productSettingsFileLocation);
        fs::current_path(_previousFolder);
        std::error_code ignored;
        fs::remove_all(_root, ignored);
        _led.reset();
        _gpio.reset();
    }

    // Links the files into the working folder under their own names.
    void provide(const std::vector<fs::path>& files) {
        for (const fs::path& file : files) fs::create_symlink(file, _root / "work" / file.filename());
    }

    // Settings from _settings, status board and log in the Application, then the provider.
    TrackingDataProvider& build() {
        Settings settings;
        settings.trackerSettings = _settings;
        std::ofstream(_root / "etc" / "settings.json") << nlohmann::json(settings).dump(4);
        _settingsProvider = std::make_unique<SettingsProvider>(recordingLogger(_log));
        _status = std::make_unique<AppStatus>(*_led, [] { return std::vector<Utils::InterfaceAddress>{}; });
        _app.emplace(TestApplication::Parts{.logger = recordingLogger(_log),
                                            .settingsProvider = _settingsProvider.get(),
                                            .ledController = &*_led,
                                            .appStatus = _status.get()});
        return rebuild();
    }
    // A new provider on the same settings, board and log, as the next run has.
    TrackingDataProvider& rebuild() {
        _provider.reset();
        _provider = std::make_unique<TrackingDataProvider>([this] { ++_restarts; }, _now);
        return *_provider;
    }

    std::uint8_t trackingBits() const { return _status->trackingStatus->bits.load(); }
    AppState appState() const { return _status->getState(); }
    std::size_t logged(spdlog::level::level_enum level, const std::string& text) const {
        return _log->count(level, text);
    }
    // Whether an info line starts with text.
    bool loggedPrefix(const std::string& text) const {
        for (const LogLine& line : _log->lines()) {
            if (line.level == spdlog::level::info && line.text.rfind(text, 0) == 0) return true;
        }
        return false;
    }

    // Calls until the provider has started a task (the restart callback ran).
    void awaitStart() {
        const int before = _restarts;
        ASSERT_TRUE(eventually([&] {
            EXPECT_FALSE(_provider->getTrackingData());
            return _restarts > before;
        }));
    }

    FakeGpio& _gpio = FakeGpio::install();
    std::optional<LedController> _led;
    fs::path _root;
    fs::path _previousFolder;
    TrackerSettings _settings;
    std::shared_ptr<LogRecorder> _log = std::make_shared<LogRecorder>();
    std::unique_ptr<SettingsProvider> _settingsProvider;
    std::unique_ptr<AppStatus> _status;
    std::optional<TestApplication> _app;
    // The providers' clock.
    std::function<TrackingDataProvider::Clock::time_point()> _now = TrackingDataProvider::Clock::now;
    std::unique_ptr<TrackingDataProvider> _provider;
    int _restarts = 0;
};

}  // namespace KxTest

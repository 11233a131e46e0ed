#pragma once
// The stand-in for the service's Application, linked into box unit tests in place of the product
// definition (target kx_box_test_app). While a TestApplication is alive, Application::getInstance()
// answers the parts it holds, which the test owns, and terminate() and restartOnSettingsUpdate()
// are recorded here.
//
// Adding a part takes one line in each of two places:
//   1. its member in TestApplication::Parts below, e.g.  Updater* updater = nullptr;
//   2. its accessor in TestApplication.cpp, e.g.
//      std::shared_ptr<Updater> Application::getUpdater() { ... need(parts().updater, "updater") ... }
// Accessors of parts not listed yet stay undefined, so a test that reaches one fails to link.

#include "Application.h"

#include <spdlog/logger.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace KxTest {

class TestApplication {
public:
    // A missing part makes its accessor throw std::logic_error naming it.
    struct Parts {
        std::shared_ptr<spdlog::logger> logger{};
        SettingsProvider* settingsProvider = nullptr;
        LedController* ledController = nullptr;
        AppStatus* appStatus = nullptr;
        // May stay empty: the application then has no encoder manager.
        std::shared_ptr<EncoderManager> encoderManager{};
        Kestrovanix::TrackingDataRecorder* trackingRecorder = nullptr;
        std::shared_ptr<Updater> updater{};
    };

    // At most one at a time; installed until destroyed.
    explicit TestApplication(Parts parts);
    ~TestApplication();
    TestApplication(const TestApplication&) = delete;
    TestApplication& operator=(const TestApplication&) = delete;

    const Parts& parts() const { return _parts; }
    int terminateCalls() const;
    // The previous settings of every restartOnSettingsUpdate, in call order.
    std::vector<std::optional<Settings>> restartCalls() const;
    // With a settings provider installed, what its getSettings answered inside each of those calls.
    std::vector<std::optional<Settings>> settingsSeenOnRestart() const;

private:
    friend class ::Application;

    const Parts _parts;
    mutable std::mutex _callsMutex;  // guards the records below
    int _terminateCalls = 0;
    std::vector<std::optional<Settings>> _restartCalls;
    std::vector<std::optional<Settings>> _settingsSeenOnRestart;
};

}  // namespace KxTest

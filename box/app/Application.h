#pragma once

#include "settings/Settings.h"

#include <memory>
#include <optional>

namespace spdlog {
class logger;
}
namespace Kestrovanix {
class TrackingDataRecorder;
}
class SettingsProvider;
class AppStatus;
class LedController;
class EncoderManager;
class Updater;

// The process-wide owner of the service's long-lived parts; every part reaches the others through
// getInstance() and these accessors. Its members stay behind one private object, so that this
// declaration does not change as parts arrive.
class Application {
public:
    // Constructed on first use; a thread that calls while another constructs waits for it.
    static Application& getInstance();

    std::shared_ptr<spdlog::logger> getLogger();
    SettingsProvider& getSettingsProvider();
    AppStatus& getAppStatus();
    LedController& getLedController();
    Kestrovanix::TrackingDataRecorder& getTrackingRecorder();
    std::shared_ptr<EncoderManager> getEncoderManager();
    std::shared_ptr<Updater> getUpdater();

    // Ends the run loop and stops the current run.
    void terminate();
    // Applies the settings the provider has just accepted; previous is what it held before.
    void restartOnSettingsUpdate(std::optional<Settings> previous);

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    Application();
    ~Application();

    struct Members;
    std::unique_ptr<Members> _members;
};

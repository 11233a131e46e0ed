#pragma once

#include "settings/Settings.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog
namespace Kestrovanix {
class TrackingDataRecorder;
}
class SettingsProvider;
class AppStatus;
class LedController;
class EncoderManager;
class Updater;
class GpioBackend;

// The process-wide owner of the service's long-lived parts; every part reaches the others through
// getInstance() and these accessors. Its members stay behind one private object, so that this
// declaration does not change as parts arrive.
class Application {
public:
    // One tracking run as the run loop sees it: it sets or fails its promise when it ends, and its
    // destructor tears it down (its threads joined, its device network closed).
    class Run {
    public:
        virtual ~Run() = default;
        // Ends the run; its promise is set.
        virtual void stop() = 0;
        // New live values (extrapolation time, filters) for the running run.
        virtual void setSettings(const std::optional<Settings>& settings) = 0;
    };
    using RunFactory = std::function<std::shared_ptr<Run>(std::promise<void> promise)>;

    // Chosen before the first getInstance(); the defaults are the product's.
    struct Options {
        std::string settingsFolder;  // empty: the provider's own
        std::string httpAddress = "0.0.0.0";
        int httpPort = 80;                   // 0: any free port
        GpioBackend* gpioBackend = nullptr;  // null: the GPIO character device
        RunFactory runFactory;               // empty: the tracking data sender
        // Empty: the encoder manager on the real USB bus.
        std::function<std::shared_ptr<EncoderManager>(std::shared_ptr<spdlog::logger>)> encoderManagerFactory;
        // Sinks added to the logger after the console and syslog ones; tests listen here.
        std::vector<std::shared_ptr<spdlog::sinks::sink>> extraSinks;
        // Between a run that ended and the next one.
        std::chrono::milliseconds pauseBetweenRuns{1000};
        // A run's teardown that takes longer is logged once as slow; it is waited for all the same.
        std::chrono::milliseconds slowTeardown{5000};
    };
    // Throws std::logic_error once the singleton is built.
    static void setOptions(Options options);

    // Constructed on first use; a thread that calls while another constructs waits for it.
    static Application& getInstance();

    // The run loop: builds one run at a time until terminate() is called.
    void run();
    // Builds one run; false, logged, with the Error state, when it cannot be built.
    bool start();
    // Discards the current run and returns once it is torn down, whichever thread drops it last.
    void stop();

    // The logger "main": a colour console sink at trace and a syslog sink at warning.
    static std::shared_ptr<spdlog::logger> createLogger();
    // The sinks' levels from the settings; the logger passes the lower of them.
    void applyLoggerSettings();
    // The port of the web frontend, once it listens; 0 otherwise.
    int getFrontendPort();

    std::shared_ptr<spdlog::logger> getLogger();
    SettingsProvider& getSettingsProvider();
    AppStatus& getAppStatus();
    LedController& getLedController();
    Kestrovanix::TrackingDataRecorder& getTrackingRecorder();
    std::shared_ptr<EncoderManager> getEncoderManager();
    std::shared_ptr<Updater> getUpdater();

    // Ends the run loop, stops the current run and ends a package list refresh that runs.
    void terminate();
    // Applies the settings the provider has just accepted; previous is what it held before.
    void restartOnSettingsUpdate(std::optional<Settings> previous);

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    Application();
    ~Application();

    // Waits for the current run to end; a failed run sets the Error state and is logged.
    void waitForRun();
    // The current run, shared so that calling it needs no lock.
    std::shared_ptr<Run> currentRun();

    struct Members;
    std::unique_ptr<Members> _members;
};

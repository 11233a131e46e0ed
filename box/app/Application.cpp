/*
 * Builds the process's long-lived services once, then loops on one thread: start a run, wait for
 * its future, tear it down, and pause or wait for new settings before the next. Other threads
 * reach the same object to stop the current run, change its settings or end the loop. The run, its
 * result future and its teardown future change hands under startStopMutex, while blocking waits
 * and the run's teardown happen outside it. Options must be set before the first getInstance(),
 * which takes them for good.
 */
#include "Application.h"

#include "encoders/EncoderManager.h"
#include "frontend/FrontendServer.h"
#include "gpio/GpioBackend.h"
#include "led/LedController.h"
#include "led/LedSequenceStorage.h"
#include "recorder/TrackingDataRecorder.h"
#include "sender/TrackingDataSender.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "status/StatusBits.h"
#include "system/MountsWatcher.h"
#include "updater/Updater.h"

#include <fmt/format.h>
#include <kestrovanix/contract/ExceptionCode.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/syslog_sink.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

constexpr const char* applicationVersion = "1.0.0-rc.4";

using ConsoleSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
using SyslogSink = spdlog::sinks::syslog_sink<std::mutex>;

std::mutex optionsMutex;  // guards the two below
Application::Options options;
bool optionsTaken = false;

// Marks the options as taken under the same lock that setOptions() checks, so a late call throws
// instead of being silently ignored.
Application::Options takeOptions() {
    const std::lock_guard lock(optionsMutex);
    optionsTaken = true;
    return options;
}

// The position is a bit index, not a mask: bits 0b0100 with position 2 gives true. It must be
// smaller than the width of unsigned int for the shift to be defined.
bool bitSet(std::uint8_t bits, unsigned long position) {
    return (bits & (1u << position)) != 0;
}

// Error for a run failure not logged before, debug for a repeat; the cause is kept.
spdlog::level::level_enum failureLevel(AppStatus& status, const std::string& cause) {
    return status.runFailures().record(cause) ? spdlog::level::err : spdlog::level::debug;
}

// The product's run: the tracking data sender, whose samples the debug recorder keeps.
class SenderRun : public Application::Run {
public:
    SenderRun(std::promise<void> promise, Kestrovanix::TrackingDataRecorder& recorder)
        : _sender(std::move(promise), &recorder) {}
    void stop() override { _sender.stop(); }
    void setSettings(const std::optional<Settings>& settings) override { _sender.setSettings(settings); }

private:
    TrackingDataSender _sender;
};

// The application's hold on a run. Every copy of the run it hands out shares this hold, so the
// last copy dropped, on whatever thread, tears the run down (its threads joined, its device
// network closed) and then says so.
class RunHold {
public:
    RunHold(std::shared_ptr<Application::Run> run, std::shared_ptr<spdlog::logger> logger, std::promise<void> tornDown)
        : _run(std::move(run)), _logger(std::move(logger)), _tornDown(std::move(tornDown)) {}
    ~RunHold() {
        // Reset by hand because members are destroyed only after the destructor's body: otherwise
        // the promise would report the teardown before it had happened.
        _run.reset();
        _logger->debug("Application::stop: the run is torn down");
        _tornDown.set_value();
    }
    RunHold(const RunHold&) = delete;
    RunHold& operator=(const RunHold&) = delete;

    Application::Run* run() const { return _run.get(); }

private:
    std::shared_ptr<Application::Run> _run;
    const std::shared_ptr<spdlog::logger> _logger;
    std::promise<void> _tornDown;
};

// The run as the application hands it out; tornDown becomes ready once the run is torn down.
std::shared_ptr<Application::Run> held(std::shared_ptr<Application::Run> run, std::shared_ptr<spdlog::logger> logger,
                                       std::future<void>& tornDown) {
    std::promise<void> promise;
    // The future has to be taken before the promise moves into the hold.
    tornDown = promise.get_future();
    auto hold = std::make_shared<RunHold>(std::move(run), std::move(logger), std::move(promise));
    // The returned pointer addresses the run but shares ownership of the hold, so callers see a
    // plain Run while their copies keep the RunHold alive.
    return {hold, hold->run()};
}

// A run still being torn down holds its device network: the next one would collide with it.
void awaitTeardown(std::future<void> tornDown, spdlog::logger& logger, std::chrono::milliseconds patience) {
    // The future is invalid when no run was stored or an earlier stop() already took it. The zero
    // wait polls, so the usual case, where this thread dropped the last copy, returns without
    // logging.
    if (!tornDown.valid() || tornDown.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    logger.debug("Application::stop: waiting for another thread to tear the run down");
    // The patience only decides when to warn; the wait after it has no limit, because returning
    // early would let the next run start beside the old one.
    if (tornDown.wait_for(patience) == std::future_status::timeout) {
        logger.warn("Application::stop: the previous run is still being torn down");
        tornDown.wait();
    }
}

}  // namespace

// Members are initialised in the order of their declarations below, not of the initialiser list.
// The logger comes first because others take it, and ledController stands before appStatus, which
// is built from it. Destruction runs in reverse.
struct Application::Members {
    explicit Members(Options options)
        : logger(makeLogger(options)),
          settingsProvider(logger),
          appStatus(ledController),
          mountsWatcher(logger),
          frontendServer(logger, options.httpAddress, options.httpPort),
          runFactory(options.runFactory ? std::move(options.runFactory) : senderRunFactory()),
          encoderManagerFactory(std::move(options.encoderManagerFactory)),
          pauseBetweenRuns(options.pauseBetweenRuns),
          slowTeardown(options.slowTeardown) {}

    RunFactory senderRunFactory() {
        // Captures this, so the Members object must not move; Application keeps it behind a
        // unique_ptr. The recorder is touched only when the factory is called, not while it is
        // being made.
        return [this](std::promise<void> promise) {
            return std::make_shared<SenderRun>(std::move(promise), trackingRecorder);
        };
    }

    static std::shared_ptr<spdlog::logger> makeLogger(Options& options) {
        // The folder and the backend are fixed before the parts that use them are built.
        if (!options.settingsFolder.empty()) SettingsProvider::setDefaultSettingsFileLocation(options.settingsFolder);
        if (options.gpioBackend != nullptr) useGpioBackend(*options.gpioBackend);
        std::shared_ptr<spdlog::logger> logger = createLogger();
        for (auto& sink : options.extraSinks) logger->sinks().push_back(sink);
        return logger;
    }

    std::shared_ptr<spdlog::logger> logger;
    // Set by terminate() under startStopMutex and never cleared; atomic because the loop reads it
    // without the lock.
    std::atomic<bool> terminateFlag{false};
    std::mutex startStopMutex;  // held by start() and stop(); guards trackingDataSender and runTornDown
    // Outcome of the current run: start() stores it and waitForRun() moves it out, both under
    // startStopMutex. It carries the exception when the run failed.
    std::future<void> senderFuture;
    std::future<void> runTornDown;  // of trackingDataSender
    SettingsProvider settingsProvider;
    LedController ledController;
    AppStatus appStatus;
    MountsWatcher mountsWatcher;
    std::shared_ptr<EncoderManager> encoderManager;
    std::shared_ptr<Updater> updater;
    Kestrovanix::TrackingDataRecorder trackingRecorder;  // outlives every run that feeds it
    std::shared_ptr<Run> trackingDataSender;
    FrontendServer frontendServer;
    const RunFactory runFactory;
    const std::function<std::shared_ptr<EncoderManager>(std::shared_ptr<spdlog::logger>)> encoderManagerFactory;
    // The level of a pass's routine lines: debug while the passes repeat a failure already logged.
    std::atomic<spdlog::level::level_enum> routineLevel{spdlog::level::info};
    const std::chrono::milliseconds pauseBetweenRuns;
    const std::chrono::milliseconds slowTeardown;
};

void Application::setOptions(Options chosen) {
    const std::lock_guard lock(optionsMutex);
    if (optionsTaken) throw std::logic_error("Application::setOptions: the application is already built");
    options = std::move(chosen);
}

Application& Application::getInstance() {
    // Built on the first call, with concurrent first callers waiting for it, and destroyed at
    // process exit.
    static Application instance;
    return instance;
}

Application::Application() : _members(std::make_unique<Members>(takeOptions())) {
    Members& m = *_members;
    // A missing LED driver is only logged; the application goes on without it.
    if (!m.ledController.getDriverError().empty()) {
        m.logger->error("Application::Application: status LED unavailable: {}", m.ledController.getDriverError());
    }
    // Applied before the encoder manager and the updater are built, so their messages already
    // follow the saved levels.
    applyLoggerSettings();
    m.encoderManager =
        m.encoderManagerFactory ? m.encoderManagerFactory(m.logger) : std::make_shared<EncoderManager>(m.logger);
    m.logger->trace("Application::Application");
    m.logger->info("Application version: {}", applicationVersion);
    m.logger->trace("Application::Application");
    m.updater = std::make_shared<Updater>(m.logger);
}

Application::~Application() {
    _members->logger->trace("Application::~Application");
}

std::shared_ptr<spdlog::logger> Application::getLogger() {
    return _members->logger;
}

// This reference, like those to the status, the LED controller and the recorder, points into
// Members and is valid as long as the singleton.
SettingsProvider& Application::getSettingsProvider() {
    return _members->settingsProvider;
}

AppStatus& Application::getAppStatus() {
    return _members->appStatus;
}

LedController& Application::getLedController() {
    return _members->ledController;
}

std::shared_ptr<EncoderManager> Application::getEncoderManager() {
    return _members->encoderManager;
}

std::shared_ptr<Updater> Application::getUpdater() {
    return _members->updater;
}

Kestrovanix::TrackingDataRecorder& Application::getTrackingRecorder() {
    return _members->trackingRecorder;
}

int Application::getFrontendPort() {
    return _members->frontendServer.boundPort();
}

std::shared_ptr<spdlog::logger> Application::createLogger() {
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    // The sink levels set here hold until applyLoggerSettings() finds settings. The logger itself
    // starts at spdlog's default level, info, so trace lines do not get through before then.
    console->set_level(spdlog::level::trace);
    auto syslog = std::make_shared<SyslogSink>("kestrovanix-norvo-syslog", 0, LOG_USER, true);
    syslog->set_level(spdlog::level::warn);
    return std::make_shared<spdlog::logger>("main", spdlog::sinks_init_list{console, syslog});
}

// Sets each known sink to its saved level and the logger to the lowest of them. Without settings
// it changes nothing.
void Application::applyLoggerSettings() {
    Members& m = *_members;
    m.logger->trace("Application::applyLoggerSettings");
    const std::optional<Settings> settings = m.settingsProvider.getSettings();
    if (!settings) {
        m.logger->warn("Application::applyLoggerSettings: settings are not exist");
        return;
    }
    // The saved numbers are cast unchecked, so they must be spdlog's own level values, from 0
    // (trace) to 6 (off).
    const auto consoleLevel = static_cast<spdlog::level::level_enum>(settings->loggerSettings.consoleLevel);
    const auto syslogLevel = static_cast<spdlog::level::level_enum>(settings->loggerSettings.syslogLevel);
    // Starts at the highest value so that the first known sink lowers it; with no known sink the
    // logger would end up off.
    auto least = spdlog::level::off;
    for (const auto& sink : m.logger->sinks()) {
        const char* name = nullptr;
        if (dynamic_cast<ConsoleSink*>(sink.get()) != nullptr) {
            sink->set_level(consoleLevel);
            name = "console log";
        } else if (dynamic_cast<SyslogSink*>(sink.get()) != nullptr) {
            sink->set_level(syslogLevel);
            name = "syslog";
        } else {
            m.logger->error("Application::applyLoggerSettings: Unknown sink");
            // An unknown sink keeps its own level and does not count towards the minimum, so the
            // logger may drop messages that this sink would have accepted.
            continue;
        }
        m.logger->trace("Application::applyLoggerSettings: {} level switched to {}", name,
                        static_cast<int>(sink->level()));
        least = std::min(least, sink->level());
    }
    // The logger filters before its sinks do. With the console at debug (1) and syslog at warn (3)
    // it must be at 1, or the console would lose its debug and info lines.
    m.logger->set_level(least);
    m.logger->trace("Application::applyLoggerSettings: min level is {}", static_cast<int>(least));
}

// Blocks its thread until terminate() is called. Failed runs do not end it; they only lead to
// another pass.
void Application::run() {
    Members& m = *_members;
    // Started before the wait for settings, so that mounts appearing during that wait reach the
    // settings provider.
    m.mountsWatcher.run([&m](const std::vector<MountsWatcher::MountDescription>& mounts) {
        m.settingsProvider.onNewMountsAdded(mounts);
    });
    // Its callback reaches the singleton: it must not outlive the loop.
    struct WatcherStop {
        MountsWatcher& watcher;
        ~WatcherStop() { watcher.stop(); }
    } watcherStop{m.mountsWatcher};
    // Requests still in flight at exit would meet the HTTP library's statics already destroyed.
    struct FrontendStop {
        // Declared after the watcher's guard, so the front end stops first and the watcher second,
        // also when an exception leaves the function.
        FrontendServer& server;
        ~FrontendStop() { server.stop(); }
    } frontendStop{m.frontendServer};

    if (!m.settingsProvider.settingsExists()) {
        // Stays set until restartOnSettingsUpdate() clears the settings bits.
        m.appStatus.settingsStatus->setBit(StatusBits::Settings::missing, true);
        m.settingsProvider.waitForSettings();
    }
    m.encoderManager->run();
    while (true) {
        // Checked once per pass: a terminate during a run or a pause takes effect here, after the
        // cleanup or the rest of the pause.
        if (m.terminateFlag) {
            m.logger->info("Application::run: exit app thread");
            return;
        }
        m.logger->trace("Application::run: start app thread");
        // Read before the run, so that an update accepted while it fails is not waited for again.
        const std::uint64_t generation = m.settingsProvider.getSettingsGeneration();
        m.routineLevel = m.appStatus.runFailures().routineLevel();
        // A failed start() has already called stop() itself, so only a successful one needs the
        // wait and the cleanup.
        if (start()) {
            waitForRun();
            stop();
        }
        // Read after the run has ended and before the next start() zeroes the bits, so they
        // describe the run just finished.
        const std::uint8_t tracking = m.appStatus.trackingStatus->bits;
        if (bitSet(tracking, StatusBits::Tracking::environment) || bitSet(tracking, StatusBits::Tracking::placement)) {
            m.logger->error(
                "Application::run: previous app start failed at placement or environment creation, possible wrong "
                "data in settings. Waiting for new settings");
            // Repeating the same settings would not help here. If generation 7 was read and a save
            // made it 8 while the run was failing, that save already counts as new.
            m.settingsProvider.waitForNewSettings(generation);
        } else {
            std::this_thread::sleep_for(m.pauseBetweenRuns);
        }
    }
}

// Waits for the run's end and records how it ended. Needs a start() that returned true since the
// last call, as each future can be consumed only once.
void Application::waitForRun() {
    Members& m = *_members;
    std::future<void> future;
    {
        const std::lock_guard lock(m.startStopMutex);
        // Moved out so that the wait happens without the lock; holding it would block terminate()
        // and currentRun(), and with them the calls that end the run.
        future = std::move(m.senderFuture);
    }
    std::string cause;
    try {
        future.get();
        // A normal end forgets earlier failures, so the same cause is logged as an error again if
        // it comes back.
        m.appStatus.runFailures().clear();
        return;
    } catch (const std::exception& e) {
        cause = e.what();
    } catch (...) {
        cause = "unknown error";
    }
    m.appStatus.setState(AppState::Error);
    m.logger->log(failureLevel(m.appStatus, cause),
                  "Application::run: an exception ( {} ) has been thrown from another thread, trying to restart...",
                  cause);
}

// Builds and stores a run. On failure it sets the error state, cleans up through stop() and
// returns false.
bool Application::start() {
    Members& m = *_members;
    std::shared_ptr<Run> started;
    bool stopAtOnce = false;
    {
        std::unique_lock lock(m.startStopMutex);
        try {
            m.logger->log(m.routineLevel, "Application::start: Starting app...");
            std::promise<void> promise;
            // Taken before the promise moves into the factory, which passes it on to the run.
            m.senderFuture = promise.get_future();
            // Cleared before the run is built, so that bits set during its construction survive
            // for the check in run().
            m.appStatus.gpioStatus->bits = 0;
            m.appStatus.trackingStatus->bits = 0;
            m.appStatus.networkStatus->bits = 0;
            // The factory works under the lock, so currentRun(), stop() and terminate() wait until
            // the run is either stored or has failed.
            m.trackingDataSender = held(m.runFactory(std::move(promise)), m.logger, m.runTornDown);
            // A copy of its own keeps the run alive after the lock is released, when another
            // thread may already take the stored one.
            started = m.trackingDataSender;
            // Read with the run stored, as terminate() sets it: exactly one of the two stops the run.
            stopAtOnce = m.terminateFlag;
        } catch (const Kestrovanix::InterfaceContract::Exception& e) {
            // The code is part of the cause, so two failures with the same message but different
            // codes are told apart.
            const std::string cause = fmt::format("code: {}, message: {}", e.code(), e.what());
            m.logger->log(failureLevel(m.appStatus, cause), "Application::start: Failed to start app, {}", cause);
        } catch (const std::exception& e) {
            m.logger->log(failureLevel(m.appStatus, e.what()), "Application::start: Failed to start app, what: {}",
                          e.what());
        } catch (...) {
            m.logger->log(failureLevel(m.appStatus, "unknown error"),
                          "Application::start: Failed to start app, unknown error");
        }
    }
    if (!started) {
        m.appStatus.setState(AppState::Error);
        // Called after the lock's scope has ended, because stop() takes the same non-recursive
        // mutex.
        stop();
        return false;
    }
    // A terminate that came before the run was stored found none to stop.
    if (stopAtOnce) started->stop();
    // True even for a run stopped at once: the loop still has to wait for its end and tear it
    // down.
    return true;
}

// Gives up the current run and returns only when it is torn down. Without a run it just logs. A
// caller must not hold a copy from currentRun(), since the wait would then never end.
void Application::stop() {
    Members& m = *_members;
    std::shared_ptr<Run> discarded;
    std::future<void> tornDown;
    {
        const std::lock_guard lock(m.startStopMutex);
        m.logger->log(m.routineLevel, "Application::stop: App stopping...");
        // Run and teardown future are taken under one lock, so they belong to the same run, and a
        // second caller finds both empty.
        discarded = std::move(m.trackingDataSender);
        tornDown = std::move(m.runTornDown);
    }
    // The run's threads end in its destructor, outside the lock, so that a save meanwhile finds no
    // run and returns; a caller that stopped the run through its own copy may drop it last.
    discarded.reset();
    awaitTeardown(std::move(tornDown), *m.logger, m.slowTeardown);
    m.logger->log(m.routineLevel, "Application::stop: App stopped");
}

// Returns null between runs. The copy keeps the run alive, so hold it briefly: a concurrent stop()
// waits until it is dropped, and the teardown may then happen on the caller's thread.
std::shared_ptr<Application::Run> Application::currentRun() {
    const std::lock_guard lock(_members->startStopMutex);
    return _members->trackingDataSender;
}

// Asks the loop to end and stops the current run, but does not wait for run() to return; the loop
// itself does the cleanup.
void Application::terminate() {
    Members& m = *_members;
    m.logger->info("Application::terminate");
    std::shared_ptr<Run> run;
    {
        const std::lock_guard lock(m.startStopMutex);
        m.terminateFlag = true;
        // Flag and run are handled in one locked step: either the run is already stored and is
        // stopped below, or start() sees the flag once it has stored one.
        run = m.trackingDataSender;
    }
    // Comes after the flag is set, so that a loop woken from a settings wait finds it at its next
    // check.
    m.settingsProvider.cancelWaits();
    // A web worker in a package list refresh would hold the front end's stop until the refresh's
    // time limit.
    m.updater->stop();
    // The front end's grace for its clients runs beside the run's teardown, not after it.
    m.frontendServer.beginStop();
    if (run) run->stop();
}

// Brings the running parts in line with the settings now in force; previous holds those from
// before the change, or nothing if there were none.
void Application::restartOnSettingsUpdate(std::optional<Settings> previous) {
    Members& m = *_members;
    m.logger->trace("Application::restartOnSettingsUpdate");
    const std::optional<Settings> current = m.settingsProvider.getSettings();
    // The encoders are told only when the focus, iris or zoom entry differs or there is nothing to
    // compare with, so other changes leave them undisturbed.
    if (m.encoderManager && current &&
        (!previous || previous->encoderSettings.focusEncoder != current->encoderSettings.focusEncoder ||
         previous->encoderSettings.irisEncoder != current->encoderSettings.irisEncoder ||
         previous->encoderSettings.zoomEncoder != current->encoderSettings.zoomEncoder)) {
        m.encoderManager->onSettingsUpdated(current);
    }
    applyLoggerSettings();
    m.appStatus.settingsStatus->bits = 0;
    m.ledController.getMessageState()->addSequenceToQueue(&LedSequenceStorage::newSettingsAccepted);
    // The local copy keeps the run valid through the calls below even if the loop drops its own.
    // Without a run there is nothing to update.
    if (const std::shared_ptr<Run> run = currentRun()) {
        if (needRestartAfterChangeSettings(previous, current)) {
            // Only stops the run: the loop, waiting in waitForRun(), then tears it down and starts
            // the next one. Changes that need no restart go to the live run instead.
            run->stop();
        } else {
            run->setSettings(current);
        }
    }
}

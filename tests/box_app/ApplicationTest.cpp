/*
 * Drives the real Application singleton through whole life cycles and checks how its run loop
 * starts, retries, waits, restarts and ends, and how its logger is set up. A Scenario stores the
 * options first, then builds the application and puts run() on a thread of its own, while the test
 * thread acts as web client and as the failing tracker. The application gets its runs from
 * FakeRuns, which records a run before handing it over, so the test can end a run by fail() and
 * follow progress by the number of builds. Outcomes are read from the recorded log lines,
 * AppStatus and the stop counters, mostly by polling with eventually, as the loop moves on its
 * own.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Application.h"
#include "FakeGpio.h"
#include "FakeRun.h"
#include "encoders/EncoderManager.h"
#include "kestrovanix/boxtest/Gate.h"
#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/contract/ExceptionCode.h"
#include "kestrovanix/testsupport/Eventually.h"
#include "led/LedController.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"

namespace {

namespace fs = std::filesystem;
using KxTest::eventually;
using KxTest::FakeRun;
using KxTest::FakeRuns;
using spdlog::level::level_enum;

constexpr const char* waitingMessage =
    "Application::run: previous app start failed at placement or environment creation, possible wrong data in "
    "settings. Waiting for new settings";

// The singleton lives once per process: each scenario runs in a child of its own. The child's
// assertion texts stay in the child; KX_SCENARIO_INLINE=1 with one test filtered runs it here.
void inOwnProcess(const std::function<void()>& scenario) {
    // Only the presence of the variable counts, so an empty value also runs the scenario here.
    if (std::getenv("KX_SCENARIO_INLINE") != nullptr) {
        scenario();
        return;
    }
    // In this style the child starts the test binary afresh and runs the test up to the
    // EXPECT_EXIT, instead of going on from a bare fork that would copy locks but not the threads
    // holding them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed ASSERT only returns from the scenario's lambda, so the exit code is taken from
    // HasFailure() afterwards. By then the Scenario is destroyed and its loop joined. The child
    // has to exit by itself, since a statement that simply returns fails the death test.
    EXPECT_EXIT(
        {
            scenario();
            if (::testing::Test::HasFailure()) std::cerr << "the scenario failed" << std::endl;
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Where the occurrence-th line (from 0) with the text stands among the messages; their count if none.
std::size_t positionOf(const std::vector<std::string>& messages, const std::string& text, int occurrence = 0) {
    // The count goes down only on a match, because && skips the decrement otherwise. With
    // occurrence 1 the first match compares 1 with 0 and leaves 0, and the second match returns
    // its index.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i] == text && occurrence-- == 0) return i;
    }
    // A text that is not there sorts behind every real index, so it fails when it stands on the
    // left of an EXPECT_LT.
    return messages.size();
}

// Linux lists the threads of the process under /proc/self/task and keeps the name in comm, cut to
// 15 characters. A longer name would never match; the 14 of norvo_mntwatch fit.
bool threadNamed(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread that ends between the listing and the read leaves nothing to read and is passed
        // over.
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// The real Application on the fake GPIO chip, a temporary settings folder, a free loopback port
// and fake runs; the run loop on a thread of its own.
class Scenario {
public:
    // Must come before the first app() call in the process, as the singleton takes its options
    // when it is built. The run factory points back to the runs member, so the Scenario has to
    // outlive the loop that calls it.
    explicit Scenario(bool withLed = true) : _folder(makeFolder()) {
        KxTest::FakeGpio& gpio = KxTest::FakeGpio::install();
        gpio.reset();
        // Without the chip the LED controller ends up with no driver, which the test without the
        // LED relies on.
        if (withLed) gpio.addChip(4, 32);
        Application::Options options;
        options.settingsFolder = _folder.string() + "/";
        options.httpAddress = "127.0.0.1";
        // Port 0 lets the system pick a free port; getFrontendPort() tells which one.
        options.httpPort = 0;
        options.gpioBackend = &gpio;
        options.runFactory = runs.factory();
        // Comes after the console and syslog sinks, so the tests find those two at index 0 and 1.
        options.extraSinks.push_back(log);
        // Both times are short so that retries and the slow teardown warning arrive well within
        // the tests' waits.
        options.pauseBetweenRuns = std::chrono::milliseconds(10);
        options.slowTeardown = std::chrono::milliseconds(100);
        options.encoderManagerFactory = [](std::shared_ptr<spdlog::logger> logger) {
            return std::make_shared<EncoderManager>(std::move(logger), encoderSeams());
        };
        Application::setOptions(std::move(options));
    }
    // The loop is still joinable only if it was started and terminateAndJoin() has not joined it.
    // Destroying a joinable std::thread would end the process, and the folder may go only once
    // run() has stopped using it.
    ~Scenario() {
        // A scenario that failed half-way still ends its loop.
        if (_loop.joinable()) {
            app().terminate();
            _loop.join();
        }
        fs::remove_all(_folder);
    }

    Application& app() { return Application::getInstance(); }
    const fs::path& folder() const { return _folder; }
    void startLoop() {
        // Taken on the caller's thread, so the singleton is built before the loop thread exists
        // and not within it.
        Application& application = app();
        // The flag is set after run() has returned, which lets terminateAndJoin() wait with a
        // limit where a bare join() could block for good.
        _loop = std::thread([this, &application] {
            application.run();
            _returned = true;
        });
    }
    // Terminates and waits for run() to return; whether it did, with the mounts watcher ended.
    bool terminateAndJoin() {
        app().terminate();
        // On a timeout the thread stays joinable, and the destructor asks for the end once more
        // and joins.
        if (!eventually([&] { return _returned.load(); })) return false;
        _loop.join();
        return !threadNamed("norvo_mntwatch");
    }
    // Polls, for lines that another thread may still be about to write. Where the line must
    // already be there, the tests ask log->count directly.
    bool logged(level_enum level, const std::string& text) {
        return eventually([&] { return log->count(level, text) > 0; });
    }
    // Accepts settings changed by change through the web path.
    void update(const std::function<void(Settings&)>& change) {
        // Works on a copy of the current settings, so fields that the change leaves alone keep
        // their values and cannot cause a restart of their own.
        Settings settings = *app().getSettingsProvider().getSettings();
        change(settings);
        // A refused update ends only this function; the failure is recorded and the calling
        // scenario goes on.
        ASSERT_TRUE(app().getSettingsProvider().updateSettingsFile(Settings::toJsonString(settings, 4)));
    }

    // Set onBuild before startLoop(), because the loop thread reads it without a lock.
    FakeRuns runs;
    std::shared_ptr<KxTest::LogRecorder> log = std::make_shared<KxTest::LogRecorder>();

    static constexpr const char* encoderModel = "Test encoder";

private:
    // One attached device, found by the first pass; the next pass is an hour away, so a device
    // list emptied by onSettingsUpdated stays empty.
    static EncoderManager::Seams encoderSeams() {
        EncoderManager::Seams seams;
        seams.enumerate = [] {
            auto device = std::make_shared<Kestrovanix::LensEncoderWrapper::Common::IUsbDeviceInfo>();
            device->modelName = encoderModel;
            device->serialNumber = L"E1";
            return EncoderManager::Devices{device};
        };
        // An empty encoder is enough, as the tests look only at the list of identifiers.
        seams.create = [](const auto&, std::shared_ptr<spdlog::logger>) { return EncoderManager::Encoder{}; };
        // Replaced so that no real HID library is started or ended; 0 reports success.
        seams.hid.init = [] { return 0; };
        seams.hid.exit = [] { return 0; };
        seams.passPeriod = std::chrono::hours(1);
        return seams;
    }

    static fs::path makeFolder() {
        // mkdtemp writes the unique name over the six X in place, so it needs a writable string
        // and not a literal. The same string then names the folder.
        std::string pattern = (fs::temp_directory_path() / "kx-app-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    fs::path _folder;
    std::thread _loop;
    // Written by the loop thread and polled by the test thread.
    std::atomic<bool> _returned{false};
};

// Builds 0 to 2 throw a contract exception, a standard one and a plain int, and build 3 succeeds.
// Failed builds count too, because FakeRuns records the run before it calls onBuild.
TEST(ApplicationRunLoop, FailedStartsAreLoggedInTheirThreeFormsAndRetried) {
    inOwnProcess([] {
        Scenario scenario;
        scenario.runs.onBuild = [](int index, FakeRun&) {
            if (index == 0) throw Kestrovanix::InterfaceContract::Exception(0x80004005, "no device network");
            if (index == 1) throw std::runtime_error("no tracker library");
            if (index == 2) throw 42;
        };
        scenario.startLoop();
        // The fourth build begins only after the third failure was handled, so the three error
        // lines can be counted without waiting.
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 4; }));
        // The code is logged in decimal: 0x80004005 is 2147483648 + 16389 = 2147500037.
        EXPECT_EQ(scenario.log->count(level_enum::err,
                                      "Application::start: Failed to start app, code: 2147500037, message: no device "
                                      "network"),
                  1u);
        EXPECT_EQ(
            scenario.log->count(level_enum::err, "Application::start: Failed to start app, what: no tracker library"),
            1u);
        EXPECT_EQ(scenario.log->count(level_enum::err, "Application::start: Failed to start app, unknown error"), 1u);
        // The passes after the first failure are retries: their routine lines go to debug.
        EXPECT_EQ(scenario.log->count(level_enum::info, "Application::stop: App stopped"), 1u);
        // A further build alone does not clear the error state.
        EXPECT_EQ(scenario.app().getAppStatus().getState(), AppState::Error);
        EXPECT_TRUE(scenario.terminateAndJoin());
        EXPECT_EQ(scenario.runs.at(3)->stops, 1);
        // The count has not moved, so terminate ended the loop without another build.
        EXPECT_EQ(scenario.runs.count(), 4);
    });
}

TEST(ApplicationRunLoop, ARunThatFailsLaterIsLoggedAndRebuilt) {
    inOwnProcess([] {
        Scenario scenario;
        scenario.startLoop();
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 1; }));
        // The count rises before the run is handed over, so this may come while the start is still
        // going on. Nothing is lost, as the promise keeps the exception until the loop looks at
        // its future.
        scenario.runs.at(0)->fail(std::make_exception_ptr(std::runtime_error("tracker lost")));
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 2; }));
        EXPECT_TRUE(scenario.logged(level_enum::err,
                                    "Application::run: an exception ( tracker lost ) has been thrown from another "
                                    "thread, trying to restart..."));
        // An int has no what(), which leads to the unknown error text. It also differs from the
        // failure before, so it is logged and not held back as a repeat.
        scenario.runs.at(1)->fail(std::make_exception_ptr(7));
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 3; }));
        EXPECT_TRUE(scenario.logged(level_enum::err,
                                    "Application::run: an exception ( unknown error ) has been thrown from another "
                                    "thread, trying to restart..."));
        EXPECT_TRUE(scenario.terminateAndJoin());
        EXPECT_EQ(scenario.runs.at(2)->stops, 1);
    });
}

// Runs 0 and 1 fail at start, run 2 fails later with the same message, run 3 fails after the
// failure log was cleared, run 4 ends by a settings change and run 5 fails again. The message is
// therefore logged once at start and twice from a run.
TEST(ApplicationRunLoop, AFailureThatRecursIsLoggedOnceUntilARunTracksOrEndsWithoutFailure) {
    inOwnProcess([] {
        Scenario scenario;
        AppStatus& status = scenario.app().getAppStatus();
        const std::string atStart = "Application::start: Failed to start app, what: no tracker";
        const std::string later =
            "Application::run: an exception ( no tracker ) has been thrown from another thread, trying to restart...";
        const auto errors = [&](const std::string& text) { return scenario.log->count(level_enum::err, text); };
        // Waits for the build with this index before failing it, since at() throws for a run not
        // yet recorded. The ASSERT leaves only this lambda.
        const auto failRun = [&](int index) {
            ASSERT_TRUE(eventually([&] { return scenario.runs.count() == index + 1; }));
            scenario.runs.at(index)->fail(std::make_exception_ptr(std::runtime_error("no tracker")));
        };
        scenario.runs.onBuild = [](int index, FakeRun&) {
            if (index < 2) throw std::runtime_error("no tracker");
        };
        scenario.startLoop();

        // Twice at start, then once in a run: one line.
        failRun(2);
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 4; }));
        EXPECT_EQ(errors(atStart), 1u);
        // The failure is recognised by its own message and not by the log line around it, so the
        // one logged at start also silences this other wording.
        EXPECT_EQ(errors(later), 0u);
        EXPECT_EQ(status.getState(), AppState::Error);

        // A run that sent packets (which its sender tells the log): the same failure is news again.
        status.runFailures().clear();
        failRun(3);
        ASSERT_TRUE(eventually([&] { return errors(later) == 1; }));
        EXPECT_EQ(status.getState(), AppState::Error);

        // A run that ends without failure, by a settings change: news again too.
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 5; }));
        // A changed port cannot be applied live: the run is stopped, its promise is fulfilled
        // without an error, and the loop builds run 5.
        scenario.update([](Settings& s) { s.serverSettings.port = 40003; });
        failRun(5);
        ASSERT_TRUE(eventually([&] { return errors(later) == 2; }));
        // The first pass and the one after the clean end.
        EXPECT_EQ(scenario.log->count(level_enum::info, "Application::start: Starting app..."), 2u);
        EXPECT_TRUE(scenario.terminateAndJoin());
    });
}

// Bit 2 or 3 of the tracking status at the time of a failure makes the loop wait for new settings
// instead of retrying after the pause. The three rounds end that wait by an update, by an update
// that came earlier, and by terminate.
TEST(ApplicationRunLoop, EnvironmentOrPlacementFailureWaitsForAnAcceptedUpdate) {
    inOwnProcess([] {
        Scenario scenario;
        AppStatus& status = scenario.app().getAppStatus();
        scenario.runs.onBuild = [&](int index, FakeRun&) {
            // start zeroes both bytes before it builds the run.
            EXPECT_EQ(status.gpioStatus->bits, 0);
            EXPECT_EQ(status.trackingStatus->bits, 0);
            if (index == 0) {
                // Set within the build, after start has zeroed the byte, so it is still there when
                // the loop handles the exception.
                status.trackingStatus->setBit(2, true);
                throw std::runtime_error("unknown environment");
            }
        };
        scenario.startLoop();
        ASSERT_TRUE(scenario.logged(level_enum::err, waitingMessage));
        // Still one build: the loop waits and does not retry with the same settings.
        EXPECT_EQ(scenario.runs.count(), 1);
        // Leftover bits for the next start to zero; onBuild checks them when build 1 begins.
        status.gpioStatus->bits = 0xff;
        // A live change: the update also reaches the run it wakes, which must not end it.
        scenario.update([](Settings& s) { s.trackerSettings.extrapolationTime = 0.01f; });
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 2; }));

        // A placement failure during the run, with an update accepted before the loop waits: the
        // update is not waited for again.
        status.trackingStatus->setBit(3, true);
        // The order matters: the update is accepted while run 1 still lives, and only then does
        // the run fail. The loop logs that it waits, yet goes on to build 2 without a further
        // update.
        scenario.update([](Settings& s) { s.trackerSettings.extrapolationTime = 0.02f; });
        scenario.runs.at(1)->fail(std::make_exception_ptr(std::runtime_error("placement")));
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 3; }));
        EXPECT_EQ(scenario.log->count(level_enum::err, waitingMessage), 2u);

        // Terminate ends the wait for new settings.
        status.trackingStatus->setBit(2, true);
        scenario.runs.at(2)->fail(std::make_exception_ptr(std::runtime_error("environment")));
        // Terminate must find the loop at its wait, so the third message is awaited first.
        ASSERT_TRUE(eventually([&] { return scenario.log->count(level_enum::err, waitingMessage) == 3u; }));
        EXPECT_TRUE(scenario.terminateAndJoin());
        EXPECT_EQ(scenario.runs.count(), 3);
    });
}

TEST(ApplicationRunLoop, AcceptedUpdatesApplyLiveValuesOrRestartAndAlwaysSignalAcceptance) {
    inOwnProcess([] {
        Scenario scenario;
        Application& app = scenario.app();
        scenario.startLoop();
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 1; }));
        EncoderManager& encoders = *app.getEncoderManager();
        // The device has to be listed before the updates, or the later checks could not tell a
        // kept list from one not yet filled.
        ASSERT_TRUE(eventually([&] { return encoders.getEncodersIdentifiers().size() == 1; }));
        LedMessageState& messages = *app.getLedController().getMessageState();
        // Stale bits, which an accepted update has to clear.
        app.getAppStatus().settingsStatus->bits = 0x05;

        scenario.update([](Settings& s) { s.trackerSettings.extrapolationTime = 0.03f; });
        const std::shared_ptr<FakeRun> first = scenario.runs.at(0);
        // Checked without polling, because the update reaches the run before updateSettingsFile
        // returns.
        ASSERT_EQ(first->settingsCalls().size(), 1u);
        EXPECT_FLOAT_EQ(first->settingsCalls()[0]->trackerSettings.extrapolationTime, 0.03f);
        EXPECT_EQ(first->stops, 0);
        EXPECT_EQ(app.getAppStatus().settingsStatus->bits, 0);
        EXPECT_TRUE(messages.hasData()) << "the accepted pattern is queued";

        // The first pattern must have left the queue, or the later hasData() check would pass
        // without the second update adding one.
        ASSERT_TRUE(eventually([&] { return !messages.hasData(); }));
        app.getAppStatus().settingsStatus->bits = 0x01;
        // The port forces a restart, while the log levels take effect on the existing sinks. In
        // spdlog's numbering 4 is err and 1 is debug.
        scenario.update([](Settings& s) {
            s.serverSettings.port = 40002;
            s.loggerSettings.consoleLevel = 4;
            s.loggerSettings.syslogLevel = 1;
        });
        EXPECT_EQ(first->stops, 1);
        // A run that is stopped for a restart is not given the new settings as well.
        EXPECT_EQ(first->settingsCalls().size(), 1u);
        EXPECT_EQ(app.getAppStatus().settingsStatus->bits, 0);
        EXPECT_TRUE(messages.hasData());
        const auto& sinks = app.getLogger()->sinks();
        EXPECT_EQ(sinks[0]->level(), level_enum::err);
        EXPECT_EQ(sinks[1]->level(), level_enum::debug);
        // The logger takes the lower of the two sink levels, here debug out of err and debug; a
        // higher one would hold back lines that syslog should get.
        EXPECT_EQ(app.getLogger()->level(), level_enum::debug);
        EXPECT_EQ(encoders.getEncodersIdentifiers().size(), 1u) << "neither update named another encoder";

        scenario.update([&](Settings& s) { s.encoderSettings.focusEncoder = encoders.getEncodersIdentifiers()[0]; });
        // The list stays empty long enough to be seen, since the next device pass is an hour away.
        EXPECT_TRUE(encoders.getEncodersIdentifiers().empty()) << "the manager forgot its devices to bind anew";
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 2; }));
        EXPECT_TRUE(scenario.terminateAndJoin());
    });
}

// The saving thread stops run 0 and is made to hold the last copy, so the teardown happens on that
// thread and is halted at the gate. Meanwhile the loop must wait, warn once about the delay, and
// build run 1 only after the teardown.
TEST(ApplicationRunLoop, ARunThatASaveDropsLastIsTornDownBeforeTheNextIsBuilt) {
    inOwnProcess([] {
        Scenario scenario;
        const std::string tornDown = "Application::stop: the run is torn down";
        const std::string slow = "Application::stop: the previous run is still being torn down";
        // A future from std::async blocks in its destructor until the task is done. Declared
        // before the gate, both are destroyed after it, so a failed ASSERT does not leave them
        // waiting for a closed gate.
        std::future<void> save;
        std::future<void> secondSave;
        KxTest::Gate teardown;  // opened before the saves are waited for, on every way out
        scenario.runs.onBuild = [&](int index, FakeRun& run) {
            if (index != 0) return;
            // The save keeps its copy until the loop has dropped its own (it waits for the save's,
            // or has gone on), so the save's is the last.
            run.onStopped = [&] {
                eventually([&] {
                    return scenario.log->count("Application::stop: waiting for another thread to tear the run down") +
                               scenario.log->count("Application::stop: App stopped") >
                           0;
                });
            };
            run.onTeardown = [&] { teardown.pass(); };
        };
        // The default logger level is info, which would keep debug lines from the recorder;
        // onStopped and the order checks depend on lines from the teardown.
        scenario.update([](Settings& s) { s.loggerSettings.consoleLevel = level_enum::debug; });
        scenario.startLoop();
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 1; }));

        save = std::async(std::launch::async,
                          [&] { scenario.update([](Settings& s) { s.serverSettings.port = 40004; }); });
        // From here on the save is known to be inside the teardown, so the checks up to open() see
        // a settled state.
        ASSERT_TRUE(teardown.awaitHeld());
        // A save while the loop waits finds no run to stop.
        secondSave = std::async(std::launch::async,
                                [&] { scenario.update([](Settings& s) { s.serverSettings.port = 40005; }); });
        // The second save must finish while the first is still held, so a slow teardown does not
        // block other saves.
        EXPECT_EQ(secondSave.wait_for(KxTest::waitLimit), std::future_status::ready);
        EXPECT_TRUE(scenario.logged(level_enum::warn, slow));
        EXPECT_EQ(scenario.runs.count(), 1);
        EXPECT_EQ(scenario.log->count(level_enum::info, "Application::stop: App stopped"), 0u);
        EXPECT_FALSE(scenario.runs.at(0)->tornDown);

        teardown.open();
        save.get();
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 2; }));
        const std::vector<std::string> messages = scenario.log->messages();
        // The required order is torn down, stopped, started again. Occurrence 1 picks the second
        // start line, as the first belongs to run 0.
        EXPECT_LT(positionOf(messages, tornDown), positionOf(messages, "Application::stop: App stopped"));
        EXPECT_LT(positionOf(messages, "Application::stop: App stopped"),
                  positionOf(messages, "Application::start: Starting app...", 1));
        EXPECT_EQ(scenario.log->count(level_enum::warn, slow), 1u);
        EXPECT_TRUE(scenario.terminateAndJoin());
        EXPECT_TRUE(scenario.runs.at(1)->tornDown);
    });
}

// The gate holds the loop thread inside the build, when the run is recorded but not yet handed
// over. Terminate arrives in that gap, and the run must still be stopped, exactly once.
TEST(ApplicationRunLoop, TerminateDuringStartStopsTheRunOnceStored) {
    inOwnProcess([] {
        Scenario scenario;
        KxTest::Gate gate;
        scenario.runs.onBuild = [&](int, FakeRun& run) {
            // A stop from the run loop waits for one from the terminate, so that a run stopped by
            // both is counted twice.
            run.onStop = [&run, loop = std::this_thread::get_id()] {
                if (std::this_thread::get_id() == loop)
                    eventually([&] { return run.stops >= 2; }, std::chrono::seconds(5));
            };
            gate.pass();
        };
        scenario.startLoop();
        ASSERT_TRUE(gate.awaitHeld());
        std::thread terminating([&] { scenario.app().terminate(); });
        // The line shows that terminate has begun before the build is let go.
        ASSERT_TRUE(scenario.logged(level_enum::info, "Application::terminate"));
        gate.open();
        terminating.join();
        EXPECT_EQ(scenario.runs.at(0)->stops, 1);
        // This calls terminate a second time, which must neither build another run nor log the
        // exit line again.
        EXPECT_TRUE(scenario.terminateAndJoin());
        EXPECT_EQ(scenario.runs.count(), 1);
        EXPECT_EQ(scenario.log->count(level_enum::info, "Application::run: exit app thread"), 1u);
    });
}

TEST(ApplicationRunLoop, TerminateEndsThePackageListRefreshOfAWebRequest) {
    inOwnProcess([] {
        Scenario scenario;
        // Stand-ins for the package tools first in PATH: the repository never answers.
        const fs::path tools = scenario.folder() / "tools";
        fs::create_directory(tools);
        const auto standIn = [&](const std::string& name, const std::string& body) {
            // The temporary stream is closed at the end of the statement. Linux refuses to execute
            // a file that is still open for writing.
            std::ofstream(tools / name) << "#!/bin/sh\n" << body << "\n";
            fs::permissions(tools / name, fs::perms::owner_all);
        };
        // The marker file shows that the refresh has begun. With exec the sleep takes the place of
        // the shell, so ending the process leaves no sleeping child behind.
        standIn("apt-get", "touch '" + (tools / "refreshing").string() + "'; exec sleep 60");
        standIn("apt-cache", "true");
        standIn("dpkg-query", "true");
        ::setenv("PATH", (tools.string() + ":" + std::getenv("PATH")).c_str(), 1);
        scenario.startLoop();
        ASSERT_TRUE(eventually([&] { return scenario.app().getFrontendPort() > 0; }));
        auto request = std::async(std::launch::async, [port = scenario.app().getFrontendPort()] {
            httplib::Client client("127.0.0.1", port);
            // Longer than the time allowed for termination, so the client does not give up first
            // and hide a hanging request.
            client.set_read_timeout(std::chrono::seconds(60));
            return client.Get("/getsoftwareversions");
        });
        // Terminating earlier could find no refresh to end.
        ASSERT_TRUE(eventually([&] { return fs::exists(tools / "refreshing"); }));

        const auto terminated = std::chrono::steady_clock::now();
        EXPECT_TRUE(scenario.terminateAndJoin());
        // The refresh's own limit is 20 s.
        EXPECT_LT(std::chrono::steady_clock::now() - terminated, std::chrono::seconds(10));
        EXPECT_EQ(scenario.log->count(level_enum::info,
                                      "Updater::getAvailableVersions: the package list refresh was ended as the "
                                      "service stops; listing from the lists as they are"),
                  1u);
        // An ended refresh must not also be reported as a failed one.
        EXPECT_EQ(scenario.log->countContaining("could not refresh the package list"), 0u);
        request.wait();
    });
}

TEST(ApplicationLogger, TheConstructedLoggerFollowsTheDefaultSettings) {
    inOwnProcess([] {
        Scenario scenario;
        Application& app = scenario.app();
        // The application is already built here, so its logger is kept out of spdlog's global
        // registry.
        EXPECT_EQ(spdlog::get("main"), nullptr);
        const auto logger = app.getLogger();
        EXPECT_EQ(logger->name(), "main");
        ASSERT_EQ(logger->sinks().size(), 3u);
        EXPECT_EQ(logger->sinks()[0]->level(), level_enum::warn);
        EXPECT_EQ(logger->sinks()[1]->level(), level_enum::info);
        // The lower of the two defaults, warn and info.
        EXPECT_EQ(logger->level(), level_enum::info);
        // The test's own sink is of another type.
        EXPECT_EQ(scenario.log->count(level_enum::err, "Application::applyLoggerSettings: Unknown sink"), 1u);
        EXPECT_EQ(scenario.log->count(level_enum::info, "Application version: 1.0.0-rc.4"), 1u);
        // The loop was never started in this scenario, so the web server does not depend on run().
        EXPECT_TRUE(eventually([&] { return app.getFrontendPort() > 0; }));
        EXPECT_NE(app.getUpdater(), nullptr);
    });
}

// The missing chip costs one error line with the controller's own reason, and the run is built and
// ended as usual.
TEST(ApplicationRunLoop, WithoutTheLedTheErrorIsLoggedAndTheServiceRunsOn) {
    inOwnProcess([] {
        Scenario scenario(false);
        Application& app = scenario.app();
        EXPECT_EQ(app.getLedController().getDriver(), nullptr);
        EXPECT_EQ(scenario.log->count(level_enum::err, "Application::Application: status LED unavailable: " +
                                                           app.getLedController().getDriverError()),
                  1u);
        scenario.startLoop();
        ASSERT_TRUE(eventually([&] { return scenario.runs.count() == 1; }));
        EXPECT_TRUE(scenario.terminateAndJoin());
    });
}

// Needs no process of its own, because the static createLogger() is called without building the
// singleton.
TEST(ApplicationLogger, CreateLoggerStartsTheConsoleAtTraceAndSyslogAtWarning) {
    const auto logger = Application::createLogger();
    EXPECT_EQ(logger->name(), "main");
    EXPECT_EQ(spdlog::get("main"), nullptr);
    ASSERT_EQ(logger->sinks().size(), 2u);
    using Console = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
    EXPECT_NE(dynamic_cast<Console*>(logger->sinks()[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<spdlog::sinks::syslog_sink<std::mutex>*>(logger->sinks()[1].get()), nullptr);
    EXPECT_EQ(logger->sinks()[0]->level(), level_enum::trace);
    EXPECT_EQ(logger->sinks()[1]->level(), level_enum::warn);
    // Before settings are applied the logger's level is not the lower of its sinks': at info it
    // drops trace and debug lines, though the console sink would take them.
    EXPECT_EQ(logger->level(), level_enum::info);
}

}  // namespace

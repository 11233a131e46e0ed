#include "SenderFixture.h"

#include <kestrovanix/testsupport/AllocationCounter.h>
#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/Failure.h>
#include <kestrovanix/testsupport/Threads.h>

#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace KxTest {
namespace {

using Kestrovanix::Zyl::Tracking::State;
using spdlog::level::critical;
using spdlog::level::warn;

constexpr const char* tickFailure = "TrackingDataSender::gpioCallback(): got an exception: ";
constexpr const char* promiseWarning = "TrackingDataSender::gpioCallback(): failed to set promise value with code: ";

std::size_t countPrefix(const LogRecorder& log, spdlog::level::level_enum level, const std::string& prefix) {
    std::size_t n = 0;
    for (const LogLine& line : log.lines()) n += line.level == level && line.text.rfind(prefix, 0) == 0;
    return n;
}

// Genlock mode without edges: the test thread ticks.
class SenderTicksTest : public SenderTest {};

TEST_F(SenderTicksTest, PacketsCarryTheStateTheCameraAndTheLens) {
    buildSender();
    EXPECT_EQ(probe.read([](const EventProbe& p) { return p.constructed; }), 1);
    EXPECT_EQ(probe.read([](const EventProbe& p) { return p.constructedWith; }), _settings);
    awaitTask();
    fake.extrapolated = stateInStage(2, 0.25f);
    const FreeDPacket packet = tick();
    EXPECT_EQ(packet.cameraId, 9);
    EXPECT_NEAR(packet.x, 250.0, 1.0 / 64);
    EXPECT_EQ(packet.focus, 1234u);
    EXPECT_EQ(packet.zoom, 567u);
    EXPECT_EQ(packet.spare, 0u);  // no iris encoder
    EXPECT_EQ(_status->getTrackingData().cameraId, 9);
    EXPECT_FALSE(probe.read([](const EventProbe& p) { return p.lastFiltered; }));
    sender.reset();
    EXPECT_EQ(probe.read([](const EventProbe& p) { return p.finalized; }), 1);
}

TEST_F(SenderTicksTest, WindowsStartEmptyAndHoldAHundred) {
    buildSender();
    awaitTask();
    State state = stateInStage(2);
    state.velocity = {3.0f, 4.0f, 0.0f};
    fake.extrapolated = state;
    tick();
    EXPECT_EQ(statistics().maxVelocityMagnitude, 0.0f);
    EXPECT_EQ(statistics().lastVelocityMagnitude, 0.0f);
    EXPECT_EQ(statistics().maxLocalAngularVelocityMagnitude, 0.0f);
    tick();
    EXPECT_EQ(statistics().lastVelocityMagnitude, 5.0f);
    EXPECT_EQ(statistics().maxVelocityMagnitude, 5.0f);
    EXPECT_NEAR(statistics().lastLocalAngularVelocityMagnitude, std::sqrt(243.0f), 1e-4);

    // 5 then 99 slower samples fill the window; the 101st entry drops the 5.
    state.velocity = {1.0f, 0.0f, 0.0f};
    fake.extrapolated = state;
    for (int i = 0; i < 99; ++i) tick();
    EXPECT_EQ(statistics().maxVelocityMagnitude, 5.0f);
    tick();
    EXPECT_EQ(statistics().maxVelocityMagnitude, 1.0f);
}

TEST_F(SenderTicksTest, RotationSpreadIsZeroForIdenticalAndOppositeQuaternions) {
    buildSender();
    awaitTask();
    State state = stateInStage(2);
    state.pose.rotation = KestrovanixMath::normalized(KestrovanixMath::quaternion<float>{0.1f, 0.7f, 0.3f, 0.6f});
    for (int i = 0; i < 50; ++i) {
        fake.extrapolated = state;
        tick();
        const float spread = statistics().angleStandardDeviationMagnitudeByMean;
        EXPECT_FALSE(std::isnan(spread));
        EXPECT_NEAR(spread, 0.0f, 0.01f) << "tick " << i;
        state.pose.rotation = -state.pose.rotation;
    }
    EXPECT_EQ(statistics().positionStandardDeviationMagnitude, 0.0f);
}

TEST_F(SenderTicksTest, TheRateCountsPacketsAndReadsZeroOnceNoneWentOutForASecond) {
    buildSender();
    const auto reported = [&] { return _status->getStatistics().maxFrequency != 0; };
    // Ticks before the tracker has a sample send nothing and count for nothing.
    awaitTask();
    // The first packet has no interval before it: 100 intervals take 101 packets.
    for (int i = 0; i < 50; ++i) tick();
    fake.extrapolated = stateInStage(0);
    for (int i = 0; i < 20; ++i) sender->gpioCallback();
    fake.extrapolated = stateInStage(2);
    for (int i = 0; i < 50; ++i) tick();
    EXPECT_FALSE(reported());
    tick();
    ASSERT_TRUE(reported());
    const AppStatistics rate = _status->getStatistics();
    EXPECT_GT(rate.minFrequency, 0.0f) << "no interval runs from before the run";
    EXPECT_LE(rate.minFrequency, rate.averageFrequency);
    EXPECT_LE(rate.averageFrequency, rate.maxFrequency);

    // Genlock mode: without packets the watchdog writes the 0.
    EXPECT_TRUE(eventually([&] { return !reported(); }));
    EXPECT_EQ(_status->getStatistics().averageFrequency, 0.0f);
    EXPECT_EQ(_status->getStatistics().minFrequency, 0.0f);

    // A run that ends sends nothing more.
    _status->setDataFrequencyStats(1, 2, 3);
    sender.reset();
    EXPECT_FALSE(reported());
}

TEST_F(SenderTicksTest, FilterFollowsTheSettingsAndRestartsWithTracking) {
    _settings.filterEnabled = true;
    buildSender();
    awaitTask();
    tick();
    EXPECT_TRUE(probe.read([](const EventProbe& p) { return p.lastFiltered; }));

    Settings settings = *_settingsProvider->getSettings();
    settings.trackerSettings.filterEnabled = false;
    settings.trackerSettings.extrapolationTime = 0.125f;
    sender->setSettings(settings);
    fake.extrapolated = stateInStage(2, 0.75f);
    const FreeDPacket raw = tick();
    EXPECT_NEAR(raw.x, 750.0, 1.0 / 64);
    EXPECT_FALSE(probe.read([](const EventProbe& p) { return p.lastFiltered; }));
    EXPECT_EQ(fake.askedSeconds, 0.125f);

    settings.trackerSettings.filterEnabled = true;
    sender->setSettings(settings);
    tick();
    EXPECT_TRUE(probe.read([](const EventProbe& p) { return p.lastFiltered; }));
    EXPECT_THROW(sender->setSettings(std::nullopt), std::bad_optional_access);
}

// A still tracker locks the filter's output; a new filter, or a tracking restart, lets the next
// sample through as it is.
TEST_F(SenderTicksTest, AFreshOrRestartedFilterStartsOver) {
    _settings.filterEnabled = true;
    buildSender();
    awaitTask();
    State still = stateInStage(2, 0.5f);
    still.velocity = {0.0f, 0.0f, 0.0f};
    still.localAngularVelocity = {0.0f, 0.0f, 0.0f};
    fake.current = still;
    State shifted = still;
    shifted.pose.position = {0.502f, 1.5f, -0.25f};
    const auto lockThenShift = [&] {
        fake.extrapolated = still;
        for (int i = 0; i < 10; ++i) tick();
        fake.extrapolated = shifted;
        return tick().x;
    };
    EXPECT_NEAR(lockThenShift(), 500.0, 0.1);

    sender->setSettings(_settingsProvider->getSettings());
    EXPECT_NEAR(tick().x, 502.0, 0.1);

    EXPECT_NEAR(lockThenShift(), 500.0, 0.1);
    restartTask();
    EXPECT_NEAR(tick().x, 502.0, 0.1);
}

TEST_F(SenderTicksTest, ATrackingRestartClearsTheWindowsAndStopsTheRecording) {
    buildSender(&recorder);
    ASSERT_TRUE(eventually(
        [&] {
            recorder.startRecording();
            sender->gpioCallback();
            return receiver.receive(10'000).has_value();
        },
        taskStartLimit));
    State state = stateInStage(2);
    state.velocity = {0.0f, 2.0f, 0.0f};
    fake.extrapolated = state;
    tick();
    tick();
    EXPECT_EQ(statistics().maxVelocityMagnitude, 2.0f);
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.getRecordedDump().settings, _settings);

    // The task ends; the provider starts a new one.
    fake.finishStartedTasks();
    ASSERT_TRUE(eventually([&] {
        sender->gpioCallback();
        return !recorder.isRecording();
    }));
    const auto kept = recorder.getState().recordedSamplesCount;
    tick();
    EXPECT_EQ(statistics().maxVelocityMagnitude, 0.0f);
    EXPECT_EQ(recorder.getState().recordedSamplesCount, kept);
}

TEST_F(SenderTicksTest, AFailingExtrapolationReachesTheFutureAndTheTrackingBit) {
    buildSender();
    awaitTask();
    fake.extrapolatedError = "lost";
    sender->gpioCallback();
    EXPECT_EQ(trackingBits() & (1u << 4), 1u << 4);
    EXPECT_EQ(countPrefix(*_log, critical, std::string(tickFailure) + "lost"), 1u);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THROW(future.get(), std::exception);
    // Genlock mode: the failed tick has the listener stopped.
    EXPECT_TRUE(eventually([&] { return !_gpio.claimed(4, 16); }));
    sender->stop();
    EXPECT_EQ(logged(warn,
                     "TrackingDataSender::stop(): failed to set promise value with code: 2, message: "
                     "std::future_error: Promise already satisfied"),
              1u);
}

TEST_F(SenderTicksTest, StopGivesAValueAndANeverStoppedSenderABrokenPromise) {
    buildSender();
    sender->stop();
    EXPECT_NO_THROW(future.get());
    sender.reset();
    EXPECT_EQ(probe.read([](const EventProbe& p) { return p.finalized; }), 1);

    std::promise<void> second;
    std::future<void> secondFuture = second.get_future();
    { TrackingDataSender unstopped(std::move(second), nullptr); }
    try {
        secondFuture.get();
        ADD_FAILURE() << "no broken promise";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

TEST_F(SenderTicksTest, AnExceptionOfNoStandardTypeEndsInThePromiseToo) {
    struct Throwing : EventProbe {
        void onSendTrackingData(const State&, const std::chrono::steady_clock::time_point&,
                                const std::optional<State>&) override {
            throw 42;
        }
    } throwing;
    buildSender(&throwing);
    ASSERT_TRUE(eventually([&] {
        sender->gpioCallback();
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_EQ(logged(critical, "TrackingDataSender::gpioCallback(): got an exception: unknown exception"), 1u);
    EXPECT_TRUE(eventually([&] { return !_gpio.claimed(4, 16); }));
    EXPECT_THROW(future.get(), int);
    sender.reset();
}

TEST_F(SenderTicksTest, WithoutSettingsConstructionFails) {
    buildApplication();
    const auto none = [] { return std::optional<Settings>(); };
    EXPECT_EQ(thrownText<std::runtime_error>([&] { TrackingDataSender built(std::move(promise), &probe, none); }),
              "Server::Server(): failed to get settings");

    // There for the output, gone when the sender reads them.
    int reads = 0;
    const auto once = [&] { return reads++ == 0 ? _settingsProvider->getSettings() : std::nullopt; };
    std::promise<void> second;
    EXPECT_EQ(thrownText<std::runtime_error>([&] { TrackingDataSender built(std::move(second), &probe, once); }),
              "TrackingDataSender::TrackingDataSender: null settings");
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(logged(spdlog::level::err, "TrackingDataSender::TrackingDataSender: null settings"), 1u);
    EXPECT_EQ(probe.read([](const EventProbe& p) { return p.constructed; }), 0);
}

// What one tick allocated on its own thread.
std::size_t allocationsOfTick(TrackingDataSender& sender) {
    const std::size_t allocated = threadAllocationCount();
    sender.gpioCallback();
    return threadAllocationCount() - allocated;
}

// No tick waits for an encoder being opened, a tracker that leaves the exposure write unanswered
// or the stop of a full recording. The open is held until the ticks are done, so a tick that waited
// for it would never end. The write is given up after a while, so instead a tick must run whole
// between the new task's search and the write being given up: a tick that made the write itself
// would log both before it ended. No tick allocates, so none copies the recording.
TEST_F(SenderTicksTest, NoTickWaitsForAnEncoderOpenTheExposureWriteOrARecordingStop) {
    buildSender(&recorder);
    ASSERT_TRUE(eventually([&] {
        sender->gpioCallback();
        return receiver.receive(10'000).has_value();
    }));
    _app->parts().logger->set_level(spdlog::level::info);  // the send rate's trace line is formatted
    recorder.startRecording();
    for (int n = 0; n < 100000; ++n) recorder.onSendTrackingData(stateInStage(2), {}, std::nullopt);

    // The focus encoder is unplugged, then plugged in again with an open that hangs.
    const auto focus = bench.plug("Focus", "1");
    focus->running = false;
    bench.unplug("Focus", "1");
    ASSERT_TRUE(eventually([&] {
        std::optional<int> f, z, i;
        encoders->getEncodersStates(f, z, i);
        return !f;
    }));
    focus->blockStart = true;
    focus->running = true;
    bench.plug("Focus", "1");
    ASSERT_TRUE(eventually([&] { return bench.log.count("start Focus (S/N: 1)") == 2; }));
    // The tracker stops answering; the task ends and a new one is started.
    sim.tracker.setLaunchFault(0, Kestrovanix::Sim::LaunchFault::Drop);
    fake.finishStartedTasks();

    // Until the new task has sent a while, or for ten seconds.
    const auto searched = [&] {
        return countPrefix(*_log, spdlog::level::info,
                           "TrackingDataProvider::getTrackingData(): Device network changed, update id:") >= 2;
    };
    const std::string noAnswer =
        "TrackingDataProvider::setZylExposure: Failed to set zyl exposure. Error message no answer";
    const auto givenUp = [&] { return countPrefix(*_log, spdlog::level::info, noAnswer) > 0; };
    struct Ticks {
        std::vector<std::size_t> allocations;
        bool oneDuringTheWrite = false;
    };
    auto ticking = std::async(std::launch::async, [&] {
        Ticks ticks;
        ticks.allocations.reserve(200'000);
        countingAllocations = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int sent = 0; sent < 200 && std::chrono::steady_clock::now() < deadline;) {
            const bool writing = !ticks.oneDuringTheWrite && searched();
            ticks.allocations.push_back(allocationsOfTick(*sender));
            if (writing && !givenUp()) ticks.oneDuringTheWrite = true;
            if (!recorder.isRecording()) ++sent;
        }
        countingAllocations = false;
        return ticks;
    });
    const bool ended = ticking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a tick waits";
    bench.releaseStarts();
    sim.tracker.closeLink();
    if (!ended) return;

    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.getState().recordedSamplesCount, 100000u);
    EXPECT_EQ(countPrefix(*_log, spdlog::level::info, noAnswer), 1u);
    const FreeDPacket packet = tick();
    EXPECT_EQ(packet.focus, 0u);
    EXPECT_EQ(packet.zoom, 567u);
    const Ticks ticks = ticking.get();
    EXPECT_TRUE(ticks.oneDuringTheWrite) << "the ticks wait for the exposure write";
    for (std::size_t i = 0; i < ticks.allocations.size(); ++i) EXPECT_EQ(ticks.allocations[i], 0u) << "tick " << i;
}

// Timer mode.
class SenderTimerTest : public SenderTest {
protected:
    SenderTimerTest() { _server.sendDataOnGenlockSignal = false; }
};

TEST_F(SenderTimerTest, PeriodFromTheFrequency) {
    _server.sendDataFrequency = 100.0f;
    buildSender();
    EXPECT_EQ(sender->periodNs(), 10'000'000);
    EXPECT_EQ(_status->getStatistics().genlockState, GenlockState::Off);
    sender.reset();
    _app.reset();
    promise = {};
    _server.sendDataFrequency = 60.0f;
    buildSender();
    EXPECT_EQ(sender->periodNs(), static_cast<std::int64_t>(1e9 / 60.0f));
}

// Nothing sent for the silence bound reads as a rate of 0: on the timer two periods, as a tick comes
// a little after its period, and never under a second; genlock has no period.
TEST_F(SenderTimerTest, TheSilenceBoundIsTwoPeriodsAndNeverUnderASecond) {
    using std::chrono::seconds;
    const struct {
        bool genlock;
        float frequency;
        std::chrono::nanoseconds bound;
    } cases[] = {{false, 1000.0f, seconds(1)}, {false, 4.0f, seconds(1)}, {false, 2.0f, seconds(1)},
                 {false, 1.0f, seconds(2)},    {false, 0.5f, seconds(4)}, {false, 0.25f, seconds(8)},
                 {true, 0.25f, seconds(1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.genlock ? "genlock" : "timer") << " at " << c.frequency << "/s");
        sender.reset();
        _app.reset();
        promise = {};
        _server.sendDataOnGenlockSignal = c.genlock;
        _server.sendDataFrequency = c.frequency;
        buildSender();
        EXPECT_EQ(sender->silenceBound(), c.bound);
    }
}

TEST_F(SenderTimerTest, AFrequencyWithoutAUsablePeriodIsRefused) {
    // The settings provider refuses such rates; settings handed in straight meet the sender's own
    // check. NaN cannot reach it: the settings file has no way to write it.
    buildApplication();
    for (const float frequency : {0.0f, -5.0f, 1e-11f, 0.000999f, 1000.001f}) {
        Settings settings = *_settingsProvider->getSettings();
        settings.serverSettings.sendDataFrequency = frequency;
        std::promise<void> refused;
        EXPECT_THROW(TrackingDataSender(std::move(refused), &probe, [&] { return std::optional(settings); }),
                     std::invalid_argument)
            << frequency;
    }
}

TEST_F(SenderTimerTest, SendsOnItsOwnAndReportsTheRateOfItsPackets) {
    _server.sendDataFrequency = 200.0f;
    buildApplication();
    _status->runFailures().record("an earlier run's failure");
    sender = std::make_unique<TrackingDataSender>(std::move(promise), &probe);
    ASSERT_TRUE(receiver.receive(5'000'000));
    // A run that sends: the same failure again would be news.
    EXPECT_TRUE(eventually([&] { return _status->runFailures().isNew("an earlier run's failure"); }));
    // The callback follows the send.
    EXPECT_TRUE(eventually([&] { return probe.read([](const EventProbe& p) { return p.samples; }) > 0; }));
    EXPECT_TRUE(eventually([&] { return _status->getStatistics().maxFrequency > 0; }));

    // Nothing to send: the ticks themselves write the 0.
    fake.extrapolated = stateInStage(0);
    EXPECT_TRUE(eventually([&] { return _status->getStatistics().maxFrequency == 0; }));
}

TEST_F(SenderTimerTest, TheFirstFailedSendEndsTheRunAndARepeatIsLoggedAtDebugLevel) {
    // A broadcast address without the broadcast option.
    _server.sendDataFrequency = 200.0f;
    _server.ip = Net::IPAddress::Parse("127.255.255.255");
    buildSender();
    ASSERT_EQ(future.wait_for(KxTest::waitLimit), std::future_status::ready);
    EXPECT_EQ(networkBits() & (1u << 2), 1u << 2);
    const std::string what = thrownText<std::exception>([&] { future.get(); });
    EXPECT_NE(what.find("Socket error"), std::string::npos) << what;
    const int samples = probe.read([](const EventProbe& p) { return p.samples; });
    sender->stop();
    sender.reset();
    EXPECT_EQ(probe.read([](const EventProbe& p) { return p.samples; }), samples) << "no tick after the failure";
    EXPECT_EQ(countPrefix(*_log, critical, tickFailure), 1u);
    EXPECT_EQ(countPrefix(*_log, warn, promiseWarning), 0u);

    // The run loop has logged it; the next run that fails so only notes it.
    _app.reset();
    promise = {};
    future = promise.get_future();
    buildApplication();
    _status->runFailures().record(what);
    sender = std::make_unique<TrackingDataSender>(std::move(promise), &probe);
    ASSERT_EQ(future.wait_for(KxTest::waitLimit), std::future_status::ready);
    sender.reset();
    EXPECT_EQ(countPrefix(*_log, critical, tickFailure), 1u);
    EXPECT_EQ(countPrefix(*_log, spdlog::level::debug, tickFailure), 1u);
}

// Genlock edges on the fake chip 4.
class SenderGenlockTest : public SenderTest {
protected:
    void edge(int oddField = 1) {
        _gpio.setLevel(4, 18, oddField);
        _gpio.injectEdges(4, 16, {1});
    }
};

TEST_F(SenderGenlockTest, OnePacketPerEdgeAndOnlyOddFieldsWhenSkipping) {
    _server.skipEvenFrames = true;
    buildSender();
    EXPECT_EQ(_status->getStatistics().genlockState, GenlockState::On);
    ASSERT_TRUE(eventually([&] {
        edge();
        return receiver.receive(20'000).has_value();
    }));
    // Every edge so far has been sent once the sender's threads wait again; then the rest is drained.
    ASSERT_TRUE(KxTest::othersSettle());
    while (receiver.receive(100'000)) {
    }
    edge(0);
    ASSERT_TRUE(KxTest::othersSettle());
    EXPECT_FALSE(receiver.receive(200'000));
    edge(1);
    EXPECT_TRUE(receiver.receive());
    edge(1);
    EXPECT_TRUE(receiver.receive());
    EXPECT_FALSE(receiver.receive(100'000));
}

TEST_F(SenderGenlockTest, SilenceIsReportedOnceAndTheNextEdgeClearsIt) {
    buildSender();
    ASSERT_TRUE(eventually([&] { return (gpioBits() & 4u) != 0; }));
    EXPECT_EQ(_status->getStatistics().genlockState, GenlockState::NoSignal);
    edge();
    ASSERT_TRUE(eventually([&] { return (gpioBits() & 4u) == 0; }));
    EXPECT_EQ(_status->getStatistics().genlockState, GenlockState::On);
}

TEST_F(SenderGenlockTest, AFailingTickStopsTheListener) {
    buildSender();
    ASSERT_TRUE(eventually([&] {
        edge();
        return receiver.receive(20'000).has_value();
    }));
    probe.failSends = true;
    edge();
    ASSERT_EQ(future.wait_for(KxTest::waitLimit), std::future_status::ready);
    EXPECT_EQ(thrownText<std::runtime_error>([&] { future.get(); }), "the host went away");
    // No edge can reach a sender whose lines are given back.
    EXPECT_TRUE(eventually([&] { return !_gpio.claimed(4, 16) && !_gpio.claimed(4, 18); }));
    ASSERT_TRUE(KxTest::othersSettle());
    while (receiver.receive(100'000)) {
    }
    EXPECT_FALSE(receiver.receive(200'000));
}

TEST_F(SenderGenlockTest, DestroyedWhileEdgesArrive) {
    buildSender();
    std::atomic<bool> done{false};
    std::thread edges([&] {
        try {
            while (!done) edge();
        } catch (const std::logic_error&) {
            // The destructor gave the line back.
        }
    });
    ASSERT_TRUE(receiver.receive(5'000'000));
    sender.reset();
    done = true;
    edges.join();
    EXPECT_EQ(probe.read([](const EventProbe& p) { return p.finalized; }), 1);
}

TEST_F(SenderGenlockTest, WithoutChipFourConstructionFails) {
    // The status LED opens the chip first; on a box without it, it runs without a driver.
    _led.reset();
    _gpio.removeChip(4);
    testing::internal::CaptureStderr();
    _led.emplace(LedThreads::None);
    testing::internal::GetCapturedStderr();
    buildApplication();
    _status->setGenlockState(GenlockState::On);
    EXPECT_EQ(thrownText<std::runtime_error>([&] { TrackingDataSender built(std::move(promise), &probe); }),
              "GpioInit::addRef(): lgGpiochipOpen() failed");
    // Genlock is "On" only once its input is open.
    EXPECT_EQ(_status->getStatistics().genlockState, GenlockState::NoSignal);
    EXPECT_EQ(logged(spdlog::level::trace, "TrackingDataSender::TrackingDataSender(): failed with exception"), 1u);
    EXPECT_EQ(logged(spdlog::level::trace, "TrackingDataSender::TrackingDataSender(): exit"), 1u);
    EXPECT_EQ(probe.read([](const EventProbe& p) { return p.constructed; }), 0);
}

}  // namespace
}  // namespace KxTest

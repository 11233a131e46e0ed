/*
 * Drives the Canon lens client, and the encoder built on it, against a fake serial adapter with
 * pauses of milliseconds. A test scripts the fake, starts the client and awaits a state with
 * eventually, because the session runs in the background. Published keeps each record the client
 * pushes through its update callback, while getLensData gives the current one; requests counted by
 * the fake show what was really sent. The callback is set before start, and the client is stopped
 * before the recorder goes. The tests of searching and of explicit paths use a fake sysfs tree
 * instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeCanonAdapter.h"
#include "FakeUsbSysfs.h"
#include "RecordingLogger.h"
#include "encoders/CanonRfPzaClient.h"
#include "encoders/CanonRfPzaEncoder.h"
#include "kestrovanix/testsupport/AllocationCounter.h"
#include "kestrovanix/testsupport/Eventually.h"

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {
namespace {

using namespace std::chrono_literals;
using KxTest::eventually;
using Testing::FakeCanonAdapter;
using Testing::FakeUsbSysfs;
using Testing::RecordingLogger;

// Request codes under which the fake adapter counts what the client sends. A connection sends one
// controller command and then repeats the initialization check until it is answered or the
// attempts run out.
constexpr std::uint16_t controllerCommand = 0x80C6;
constexpr std::uint16_t initializationCheck = 0x86C0;
constexpr std::uint16_t lensNameRequest = 0xBE80;

// Short enough for a test to pass through several recoveries quickly. Tests that must hold or
// observe one phase copy these and lengthen only that timing.
CanonRfPzaTimings shortTimings() {
    CanonRfPzaTimings timings;
    timings.openWait = 100ms;
    timings.recoveryPause = 20ms;
    timings.searchPause = 50ms;
    timings.stepPause = 2ms;
    timings.pollPause = 2ms;
    timings.controllerAnswerTimeout = 100ms;
    timings.initCheckTimeout = 50ms;
    timings.requestTimeout = 100ms;
    timings.lensNameTimeout = 100ms;
    // Bounds the initialization checks of one connection: 5 checks of up to 50 ms each give up
    // after roughly 250 ms plus the pauses between them.
    timings.attempts = 5;
    return timings;
}

// Every published record, with what isSessionAlive said when it was published. Stops the client
// when it goes, so that no callback outlives it.
class Published {
public:
    explicit Published(CanonRfPzaClient& client) : _client(client) {
        client.setUpdateCallback([this](const LensData& data) {
            // Asked before the lock is taken, so that the client is not called while _mutex is
            // held. The callback calls back into the client, which therefore must not hold a plain
            // mutex of its own that isSessionAlive needs.
            const bool alive = _client.isSessionAlive();
            const std::lock_guard lock(_mutex);
            _records.push_back({data, alive});
        });
    }
    ~Published() { _client.stop(); }
    struct Record {
        LensData data;
        bool sessionAlive;
    };
    // Returns a copy, so a test can walk the records while the session thread goes on adding to
    // its own list.
    std::vector<Record> records() const {
        const std::lock_guard lock(_mutex);
        return _records;
    }
    // Counts records, not distinct failures: the same error published on three recoveries counts
    // three times. The prefix leaves the system's error text open.
    std::size_t countError(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& record : records()) count += record.data.lastError.starts_with(prefix) ? 1 : 0;
        return count;
    }

private:
    // Only a reference: the client must be declared before this object, so that it is still there
    // for the stop in the destructor.
    CanonRfPzaClient& _client;
    mutable std::mutex _mutex;
    std::vector<Record> _records;
};

Common::IUsbDeviceInfo canonDevice(const std::string& ttyPath) {
    Common::IUsbDeviceInfo info;
    info.vid = 0x04A9;
    info.pid = 0x331B;
    info.modelName = "Canon RF PZA";
    info.serialNumber = L"C1";
    info.encoderType = Common::EncoderType::CanonRfPza;
    info.transportType = Common::TransportType::Serial;
    info.ttyPath = ttyPath;
    return info;
}

class CanonRfPzaSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests read these three back as zoom 1000, focus 0xC001 and iris 7.
        adapter.setValue(0xC1, 1000);
        // 0xC001 is 49153, above the signed 16-bit range; read as a signed value it would come out
        // as -16383.
        adapter.setValue(0xC3, 0xC001);
        adapter.setValue(0xC5, 7);
    }

    // The order of these members matters. They go in reverse: published stops the client first,
    // then the client goes, and the adapter it talks to goes last.
    FakeCanonAdapter adapter;
    CanonRfPzaClient client{shortTimings()};
    Published published{client};
};

TEST_F(CanonRfPzaSession, WaitsThenShakesHandsAndPolls) {
    ASSERT_TRUE(client.start(adapter.ttyPath()));
    // A second start is refused while the first one runs.
    EXPECT_FALSE(client.start(adapter.ttyPath()));
    ASSERT_TRUE(eventually([&] { return client.isSessionAlive(); }));
    const LensData data = client.getLensData();
    EXPECT_EQ(data.zoomFollow, 1000);
    EXPECT_EQ(data.focusFollow, 0xC001);
    EXPECT_EQ(data.irisFollowRaw, 7);
    // The name is compared as raw bytes, 0x41 and 0xC2; the second is not complete UTF-8 on its
    // own.
    EXPECT_EQ(data.lensName, "A\xC2");
    EXPECT_EQ(data.devicePath, adapter.ttyPath());
    EXPECT_TRUE(data.devicePresent && data.portOpen && data.initialized && data.connected);
    EXPECT_EQ(data.lastError, "");

    const auto records = published.records();
    ASSERT_FALSE(records.empty());
    // The first record comes when the port is open but the handshake is not done, so a listener
    // sees the port before any session.
    const auto& opened = records.front();
    EXPECT_TRUE(opened.data.devicePresent && opened.data.portOpen);
    EXPECT_FALSE(opened.data.initialized || opened.data.connected || opened.sessionAlive);
    EXPECT_EQ(adapter.requests(controllerCommand), 1);
}

TEST_F(CanonRfPzaSession, LensNameIsReadOnce) {
    ASSERT_TRUE(client.start(adapter.ttyPath()));
    // Five of these repeated requests mean that the session has gone on polling, so a name read
    // again with each round would be counted.
    ASSERT_TRUE(eventually([&] { return adapter.requests(0x94C5) >= 5; }));
    EXPECT_EQ(adapter.requests(lensNameRequest), 1);
}

TEST_F(CanonRfPzaSession, SkippedFramesAndDrippedAnswersStillGiveValues) {
    adapter.unexpectedFrames = true;
    adapter.dripped = true;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client.start(adapter.ttyPath()));
    ASSERT_TRUE(eventually([&] { return client.getLensData().irisFollowRaw == 7; }));
    // Stopped before the captured text is taken, so that the session no longer logs while standard
    // error is switched back.
    client.stop();
    // Shows that stray frames really arrived and were passed over; the right value alone would not
    // prove it.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Skipping unexpected frame while waiting Type-"),
              std::string::npos);
}

TEST(CanonRfPzaClient, NeverInitializedFailsAfterFiftyChecksAndStartsOverWithTheWait) {
    FakeCanonAdapter adapter;
    adapter.neverInitialized = true;
    CanonRfPzaTimings timings = shortTimings();
    timings.attempts = 50;
    timings.initCheckTimeout = 5ms;
    timings.openWait = 1s;
    // The adapter answers the controller at once; a loaded machine may still take its time.
    timings.controllerAnswerTimeout = 10s;
    CanonRfPzaClient client(timings);
    Published published(client);
    ASSERT_TRUE(client.start(adapter.ttyPath()));
    // A hundred sleeps of a few milliseconds each, and as many wake-ups late under load.
    ASSERT_TRUE(eventually([&] { return adapter.requests(controllerCommand) >= 2; }, 60s));

    // The next connection opens the port and waits again before its controller command.
    std::vector<std::uint16_t> expected(52, initializationCheck);
    // The expected order is one command, 50 checks and the next command, 52 requests in all.
    expected.front() = expected.back() = controllerCommand;
    const auto order = adapter.requestOrder();
    ASSERT_GE(order.size(), expected.size());
    // Only the first 52 are compared, because the client is still running and may have sent more.
    EXPECT_EQ(std::vector(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

    const auto records = published.records();
    const auto failure = std::find_if(records.begin(), records.end(), [](const auto& record) {
        return record.data.lastError == "initialization complete not received";
    });
    // The record after the failure is read below, so it must exist as well.
    ASSERT_TRUE(failure != records.end() && failure + 1 != records.end());
    EXPECT_TRUE(failure->data.devicePresent);
    EXPECT_FALSE(failure->data.initialized || failure->data.connected || failure->sessionAlive);
    // Reopening the port publishes a new record, in which the initialized state must not be left
    // over from before.
    EXPECT_TRUE((failure + 1)->data.portOpen);
    EXPECT_FALSE((failure + 1)->data.initialized || (failure + 1)->sessionAlive);
}

TEST_F(CanonRfPzaSession, SilentAdapterEndsTheSessionButKeepsTheValues) {
    RecordingLogger log;
    CanonRfPzaEncoder encoder(canonDevice(adapter.ttyPath()), log.logger(), shortTimings());
    // Before the start there is no reading: one getter answers null, the other an empty optional,
    // and together they log a single warning.
    EXPECT_EQ(encoder.getLastState(), nullptr);
    EXPECT_EQ(encoder.getLastValues(), std::nullopt);
    EXPECT_EQ(log.count(spdlog::level::warn, "Device Canon RF PZA (S/N: C1) is not connected or has no valid data"),
              1u);
    ASSERT_TRUE(encoder.start());
    EXPECT_FALSE(encoder.start());
    ASSERT_TRUE(eventually([&] { return encoder.isRunning(); }));

    // The adapter stops answering in the middle of a running session, so the end must come from
    // timeouts rather than from a closed port.
    adapter.silent = true;
    ASSERT_TRUE(eventually([&] { return !encoder.isRunning(); }));
    // The last reading outlives the session; isRunning, not the presence of a state, tells whether
    // it is still fresh.
    const auto state = encoder.getLastState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->getZoomValue(), 1000);
    EXPECT_EQ(state->getFocusValue(), 0xC001);
    EXPECT_EQ(state->getIrisValue(), 7);
    EXPECT_EQ(state->getSingleValue(), std::nullopt);
    // The same reading as the sender takes it for every packet.
    std::optional<Common::EncoderValues> values;
    // This path runs once per packet, so it must not allocate; the optional is declared outside to
    // keep the measured part to the call itself.
    EXPECT_EQ(KxTest::allocationsOf([&] { values = encoder.getLastValues(); }), 0u);
    // The fields stand in the order single, zoom, focus, iris; this encoder has no single value.
    EXPECT_EQ(values, (Common::EncoderValues{std::nullopt, 1000, 0xC001, 7}));
    EXPECT_TRUE(encoder.doesProvideMultipleValues());
    EXPECT_EQ(encoder.getDeviceIdentifier(), "Canon RF PZA (S/N: C1)");
}

TEST_F(CanonRfPzaSession, UnpluggedAdapterFailsToOpenOnEveryRecovery) {
    ASSERT_TRUE(client.start(adapter.ttyPath()));
    ASSERT_TRUE(eventually([&] { return client.isSessionAlive(); }));
    adapter.unplug();
    // Each recovery tries the port again and publishes its failure, so three such records show
    // that the client keeps trying.
    ASSERT_TRUE(eventually([&] { return published.countError("open: ") >= 3; }));
    EXPECT_FALSE(client.isSessionAlive());
    const LensData data = client.getLensData();
    EXPECT_EQ(data.lastError, "open: No such file or directory");
    EXPECT_FALSE(data.portOpen);
    // The lens name from the lost session stays, although the port is closed.
    EXPECT_EQ(data.lensName, "A\xC2");
}

TEST_F(CanonRfPzaSession, ReadersOnOtherThreadsWhileTheSessionRuns) {
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                // The answers are dropped on purpose: what counts is that these calls overlap with
                // the start, the polling and the stop.
                client.getLensData();
                client.isSessionAlive();
                client.isStarted();
                client.hasRecentSuccessfulExchange(1s);
            }
        });
    }
    ASSERT_TRUE(client.start(adapter.ttyPath()));
    EXPECT_TRUE(eventually([&] { return client.isSessionAlive(); }));
    // Stopped while the readers still run, so that their calls also meet the shutdown; only then
    // are they told to end.
    client.stop();
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_FALSE(client.isStarted());
}

TEST(CanonRfPzaClient, StopDuringTheWaitReturns) {
    FakeCanonAdapter adapter;
    CanonRfPzaTimings timings = shortTimings();
    // An hour's wait cannot run out within the test, so stop has to interrupt it.
    timings.openWait = std::chrono::hours(1);
    CanonRfPzaClient client(timings);
    Published published(client);
    // A stop before any start does nothing that would keep the later start from working.
    client.stop();
    ASSERT_TRUE(client.start(adapter.ttyPath()));
    ASSERT_TRUE(eventually([&] { return client.getLensData().portOpen; }));
    const LensData waiting = client.getLensData();
    EXPECT_FALSE(waiting.connected || waiting.zoomFollow || waiting.focusFollow || waiting.irisFollowRaw);
    EXPECT_FALSE(client.isSessionAlive());
    client.stop();
    EXPECT_FALSE(client.isStarted());
    // The port was already open, yet nothing was sent: the controller command comes only after the
    // wait.
    EXPECT_EQ(adapter.requests(controllerCommand), 0);
}

TEST(CanonRfPzaClient, ExplicitPathNeverSearches) {
    FakeUsbSysfs sysfs;
    CanonRfPzaClient client(shortTimings(), sysfs.root());
    Published published(client);
    // Nothing exists at this path, so each open fails; the client must retry it rather than fall
    // back to a search.
    ASSERT_TRUE(client.start((sysfs.root() / "ttyACM0").string()));
    ASSERT_TRUE(eventually([&] { return published.countError("open: ") >= 2; }));
    client.stop();
    EXPECT_EQ(published.countError("Canon device"), 0u);
}

TEST(CanonRfPzaClient, AutoDetectWithoutAdapterReportsNotFoundOncePerPause) {
    FakeUsbSysfs sysfs;
    const CanonRfPzaTimings timings = shortTimings();
    CanonRfPzaClient client(timings, sysfs.root());
    Published published(client);
    ASSERT_TRUE(client.startAutoDetect());
    // Three records give at least two gaps to measure.
    ASSERT_TRUE(eventually([&] { return published.records().size() >= 3; }));
    client.stop();
    const auto records = published.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].data.lastError, "Canon device 04a9:331b not found");
        EXPECT_FALSE(records[i].data.devicePresent);
        if (i > 0) {
            // The gap is taken from the records' own time stamps, so a late wake-up of the test
            // thread does not distort it. It may exceed the 50 ms pause but not fall below it.
            EXPECT_GE(records[i].data.updatedAt - records[i - 1].data.updatedAt, timings.searchPause);
        }
    }
}

}  // namespace
}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza

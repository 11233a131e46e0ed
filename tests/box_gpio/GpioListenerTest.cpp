/*
 * Runs GpioListener against the fake GPIO backend, from claiming its two lines to calling back on
 * edges and giving everything back. The fixture builds the settings, LED and status objects around
 * the listener and records the log. A typical test starts the listener, injects edges on VS, and
 * compares ticks, claims, reads and frees with what it expects. Injected edges are handled on the
 * fake's alert thread, so tests wait at a barrier or hold the tick at a gate before they look at
 * results. Counters that a callback uses are declared before the listener, so that they outlive
 * it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeGpio.h"
#include "gpio/GpioInit.h"
#include "gpio/GpioListener.h"
#include "gpio/LgGpio.h"
#include "kestrovanix/boxtest/Gate.h"
#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/boxtest/TestApplication.h"
#include "kestrovanix/testsupport/Eventually.h"
#include "led/LedController.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"

namespace {

using KxTest::eventually;
using KxTest::FakeGpio;
using KxTest::LogLine;

constexpr int chip = 4;
// This number and the next also stand as text in the expected log lines, as "VS pin 16" and "OE
// pin 18".
constexpr int vs = 16;
constexpr int oe = 18;
const std::string label = "kestrovanix_norvo";

// A line on another chip whose alerts pass through the same alert thread: an edge on it that has
// been handled means everything injected before it has been handled too.
class AlertBarrier {
public:
    // Kept apart from chip 4, so that the barrier's handle and claim do not change the counts the
    // tests check there.
    static constexpr int barrierChip = 5;

    explicit AlertBarrier(FakeGpio& fake) : _fake(fake) {
        _fake.addChip(barrierChip, 1);
        _handle = lgGpiochipOpen(barrierChip);
        if (_handle < 0 || lgGpioSetAlertsFunc(_handle, 0, &AlertBarrier::callback, this) < 0 ||
            lgGpioClaimAlert(_handle, 0, LG_RISING_EDGE, 0, -1) < 0) {
            throw std::logic_error("AlertBarrier: the barrier line cannot be claimed");
        }
    }
    ~AlertBarrier() { lgGpiochipClose(_handle); }

    // Waits until the alert thread has handled every edge injected so far.
    bool pass() {
        // A batch the thread has taken is handled in a round whose poll came before the barrier edge.
        if (!eventually([&] { return _fake.pendingBatches() == 0; })) return false;
        // Read before the edge is injected. Read afterwards, it could already include that edge,
        // and the wait for a higher count would run out.
        const int before = _passed;
        _fake.injectEdges(barrierChip, 0, {1});
        return eventually([&] { return _passed > before; });
    }

private:
    static void callback(int, lgGpioAlert_s*, void* user) { ++static_cast<AlertBarrier*>(user)->_passed; }

    FakeGpio& _fake;
    int _handle = -1;
    std::atomic<int> _passed{0};
};

// What reached the listener's callback.
struct Ticks {
    std::atomic<int> count{0};
    std::atomic<bool> offTheAlertThread{false};
    std::thread::id testThread = std::this_thread::get_id();

    std::function<void()> callback() {
        return [this] {
            // Only the test's own thread is recognised here; a tick on some third thread would not
            // set the flag.
            if (std::this_thread::get_id() == testThread) offTheAlertThread = true;
            ++count;
        };
    }
};

class GpioListenerTest : public ::testing::Test {
protected:
    GpioListenerTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_listener_XXXXXX").string();
        // mkdtemp writes the final name into the buffer itself, so the folder is taken from it
        // only afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("GpioListenerTest: no temporary folder");
        _folder = pattern;
        // Set before the provider is built, which is given no path of its own.
        SettingsProvider::setDefaultSettingsFileLocation(_folder.string() + "/");
        _provider = std::make_unique<SettingsProvider>(KxTest::recordingLogger(_log));
        // The board's LED runs without chip 4, so that its lines and chip reference stay out of the
        // listener's records.
        _fake.reset();
        _led = std::make_unique<LedController>(LedThreads::None);
        _status = std::make_unique<AppStatus>(*_led, [] { return std::vector<Utils::InterfaceAddress>{}; });
        _app.emplace(
            KxTest::TestApplication::Parts{KxTest::recordingLogger(_log), _provider.get(), _led.get(), _status.get()});
    }
    ~GpioListenerTest() override {
        // Reverse order of construction: the application was given raw pointers to the other
        // objects, and the status a reference to the LED.
        _app.reset();
        _status.reset();
        _led.reset();
        _provider.reset();
        // This default is shared by the whole process, so later users would otherwise be pointed
        // at a deleted folder.
        SettingsProvider::setDefaultSettingsFileLocation(SettingsProvider::productSettingsFileLocation);
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
    }
    void SetUp() override {
        _fake.reset();
        _fake.addChip(chip, 32);
    }
    void TearDown() override {
        int handle = -1;
        EXPECT_FALSE(GpioInit::getHandle(handle)) << "a test left a chip reference";
        _fake.reset();
    }

    // The server settings a listener built from now on copies.
    void setSkipEvenFrames(bool skip) {
        Settings settings = *_provider->getSettings();
        if (settings.serverSettings.skipEvenFrames == skip) return;
        settings.serverSettings.skipEvenFrames = skip;
        // A failed ASSERT_TRUE returns from this helper only; the calling test goes on.
        ASSERT_TRUE(_provider->updateSettingsFile(Settings::toJsonString(settings, 4)));
    }

    // The error lines from the given line on.
    std::vector<LogLine> errors(std::size_t from = 0) const {
        const std::vector<LogLine> lines = _log->lines();
        std::vector<LogLine> found;
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].level == spdlog::level::err) found.push_back(lines[i]);
        }
        return found;
    }

    // The claims on chip 4, without the barrier's.
    std::vector<FakeGpio::Claim> claims() const {
        std::vector<FakeGpio::Claim> found = _fake.claims();
        std::erase_if(found, [](const FakeGpio::Claim& claim) { return claim.chip != chip; });
        return found;
    }

    // Whether the chip reference count is 0: one reference then opens the chip and closes it again.
    bool countIsZero() {
        const int opens = _fake.opens(chip);
        const int closes = _fake.closes(chip);
        // With a reference still held, this pair would neither open nor close the chip and both
        // counts would stay the same. The pair itself adds an open and a close to the records.
        GpioInit::addRef();
        GpioInit::release();
        return _fake.opens(chip) == opens + 1 && _fake.closes(chip) == closes + 1;
    }

    static FakeGpio::Claim claim(int line, FakeGpio::Kind kind, int result = 0) {
        // Both kinds use the pull-down, but only the alert claim names an edge. The label is part
        // of the expected record, so the chip has to be labelled before the lines are claimed.
        return {chip, line,  kind,  LG_SET_PULL_DOWN, kind == FakeGpio::Kind::Alert ? LG_RISING_EDGE : 0,
                0,    label, result};
    }

    FakeGpio& _fake = FakeGpio::install();
    std::shared_ptr<KxTest::LogRecorder> _log = std::make_shared<KxTest::LogRecorder>();
    std::filesystem::path _folder;
    std::unique_ptr<SettingsProvider> _provider;
    std::unique_ptr<LedController> _led;
    std::unique_ptr<AppStatus> _status;
    std::optional<KxTest::TestApplication> _app;
};

TEST_F(GpioListenerTest, CallsOnEveryRisingVsEdgeOnTheAlertThreadAndFreesBothLinesOnStop) {
    AlertBarrier barrier(_fake);
    Ticks ticks;
    {
        GpioListener listener;
        listener.runGpioListener(vs, oe, ticks.callback());
        // VS is claimed twice: first as an input like OE, then as an alert line, which replaces
        // the input claim.
        EXPECT_EQ(claims(),
                  (std::vector<FakeGpio::Claim>{claim(vs, FakeGpio::Kind::Input), claim(oe, FakeGpio::Kind::Input),
                                                claim(vs, FakeGpio::Kind::Alert)}));
        EXPECT_EQ(_fake.userLabels(chip), std::vector<std::string>{label});

        _fake.injectEdges(chip, vs, {1});
        ASSERT_TRUE(barrier.pass());
        EXPECT_EQ(ticks.count, 1);
        // One batch, two edges.
        _fake.injectEdges(chip, vs, {1, 1});
        ASSERT_TRUE(barrier.pass());
        EXPECT_EQ(ticks.count, 3);
        // Checked before the direct calls below, which run on the test's thread and set the flag.
        EXPECT_FALSE(ticks.offTheAlertThread);

        // An alert of another line inside a batch is skipped.
        std::vector<lgGpioAlert_s> batch{{{1, chip, vs, 1}}, {{2, chip, oe, 1}}, {{3, chip, vs, 1}}};
        GpioListener::lgpioCallback(static_cast<int>(batch.size()), batch.data(), &listener);
        GpioListener::lgpioCallback(0, batch.data(), &listener);
        // The direct batch adds two ticks for its two VS alerts, 3 + 2 = 5, and the empty batch
        // adds none. The count goes back to 0 here, so that the check after the listener is gone
        // sees only late ticks.
        EXPECT_EQ(ticks.count.exchange(0), 5);
        EXPECT_EQ(_fake.reads().size(), 5u);
        for (const FakeGpio::LineCall& read : _fake.reads()) EXPECT_EQ(read.line, oe);

        listener.stopGpioListener();
        EXPECT_EQ(_fake.frees(), (std::vector<FakeGpio::LineCall>{{chip, vs, 0}, {chip, oe, 0}}));
        EXPECT_EQ(_fake.openHandles(chip), 0);
        const std::size_t logged = _log->lines().size();
        listener.stopGpioListener();
        EXPECT_EQ(_log->lines().size(), logged);
    }
    EXPECT_EQ(_fake.frees().size(), 2u);
    EXPECT_EQ(_fake.userLabels(chip), (std::vector<std::string>{label, ""}));
    EXPECT_EQ(ticks.count, 0);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(_status->gpioStatus->bits, 0);
}

TEST_F(GpioListenerTest, OddAndEvenFields) {
    struct Case {
        bool skipEvenFrames;
        int oeLevel;
        int expectedTicks;
        std::size_t expectedReads;
    };
    // A batch of two edges. Skipping, an edge that finds OE low ends the batch.
    const Case cases[] = {{false, 0, 2, 2}, {false, 1, 2, 2}, {true, 1, 2, 2}, {true, 0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.skipEvenFrames ? "skipping" : "not skipping") + ", OE level " +
                     std::to_string(c.oeLevel));
        // Reset comes before the barrier is built, because the barrier adds its own chip to the
        // fake.
        _fake.reset();
        _fake.addChip(chip, 32);
        setSkipEvenFrames(c.skipEvenFrames);
        AlertBarrier barrier(_fake);
        Ticks ticks;
        GpioListener listener;
        listener.runGpioListener(vs, oe, ticks.callback());
        _fake.setLevel(chip, oe, c.oeLevel);
        _fake.injectEdges(chip, vs, {1, 1});
        ASSERT_TRUE(barrier.pass());
        // When skipping with OE low, the first edge reads 0 and ends the batch: no tick and one
        // read. Without skipping, OE is still read for both edges, but its level does not matter.
        EXPECT_EQ(ticks.count, c.expectedTicks);
        EXPECT_EQ(_fake.reads().size(), c.expectedReads);
    }
}

TEST_F(GpioListenerTest, AFailedOeReadDropsTheRestOfTheBatchAndAThrowingCallbackDoesNot) {
    AlertBarrier barrier(_fake);
    std::atomic<int> calls{0};
    GpioListener listener;
    listener.runGpioListener(vs, oe, [&] {
        ++calls;
        throw std::runtime_error("tick failed");
    });

    // The failure hits one read only. The first edge uses it up and the second is dropped unread,
    // so a single read is recorded.
    _fake.failCall(FakeGpio::Call::Read, -EIO, oe);
    _fake.injectEdges(chip, vs, {1, 1});
    ASSERT_TRUE(barrier.pass());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(_fake.reads(), (std::vector<FakeGpio::LineCall>{{chip, oe, -EIO}}));
    EXPECT_EQ(errors(),
              (std::vector<LogLine>{{spdlog::level::err, "GpioListener::gpioCallback: Failed to read OE pin value"}}));

    // The next batch is whole again, and an exception out of one call does not end it.
    _fake.injectEdges(chip, vs, {1, 1});
    ASSERT_TRUE(barrier.pass());
    EXPECT_EQ(calls, 2);
    listener.stopGpioListener();
}

TEST_F(GpioListenerTest, ASecondRunThrowsAndKeepsTheFirst) {
    AlertBarrier barrier(_fake);
    Ticks ticks;
    GpioListener listener;
    listener.runGpioListener(vs, oe, ticks.callback());
    try {
        listener.runGpioListener(vs, oe, [] {});
        ADD_FAILURE() << "the second run did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GpioListener::runGpioListener(): already running");
    }
    // Three claims and one open are what the first run made, so the second has to throw before it
    // touches the chip or replaces the callback.
    EXPECT_EQ(claims().size(), 3u);
    EXPECT_EQ(_fake.opens(chip), 1);
    _fake.injectEdges(chip, vs, {1});
    ASSERT_TRUE(barrier.pass());
    EXPECT_EQ(ticks.count, 1);
}

TEST_F(GpioListenerTest, ASetupFailureThrowsLogsFreesTheLinesAndGivesTheReferenceBack) {
    using Call = FakeGpio::Call;
    using Kind = FakeGpio::Kind;
    struct Case {
        Call call;
        int line;
        std::string log;
        std::string error;
        std::vector<FakeGpio::Claim> claims;
        // The free results of VS and OE.
        int vsFree;
        // The cleanup frees both lines however far the setup got, so a line that is not claimed
        // gives -EPERM. After a failed alert claim this also holds for VS: its earlier input claim
        // is gone by then.
        int oeFree;
    };
    // In the texts, -5 is -EIO, the injected failure, and -1 is -EPERM from a free that was
    // refused.
    const std::string run = "GpioListener::runGpioListener: ";
    const std::vector<Case> cases{
        {Call::ClaimInput,
         vs,
         run + "lgGpioClaimInput() for VS pin 16 failed, result: -5",
         run + "lgGpioClaimInput() failed",
         {claim(vs, Kind::Input, -EIO)},
         -EPERM,
         -EPERM},
        {Call::ClaimInput,
         oe,
         run + "lgGpioClaimInput() for OE pin 18 failed, result: -5",
         run + "lgGpioClaimInput() failed",
         {claim(vs, Kind::Input), claim(oe, Kind::Input, -EIO)},
         0,
         -EPERM},
        {Call::SetAlertsFunc,
         vs,
         run + "lgGpioSetAlertsFunc() for VS pin 16 failed, result: -5",
         run + "lgGpioSetAlertsFunc() failed",
         {claim(vs, Kind::Input), claim(oe, Kind::Input)},
         0,
         0},
        {Call::ClaimAlert,
         vs,
         run + "lgGpioClaimAlert() for VS pin 16 failed, result: -5",
         run + "lgGpioClaimAlert() failed",
         {claim(vs, Kind::Input), claim(oe, Kind::Input), claim(vs, Kind::Alert, -EIO)},
         -EPERM,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        _fake.reset();
        _fake.addChip(chip, 32);
        // The status object lives through all cases, so a bit set by the last one would hide a
        // missing bit in the next.
        _status->gpioStatus->bits = 0;
        // The LED's reference: the chip stays open for it.
        GpioInit::addRef();
        _fake.failCall(c.call, -EIO, c.line);
        const std::size_t logged = _log->lines().size();
        {
            GpioListener listener;
            try {
                listener.runGpioListener(vs, oe, [] {});
                ADD_FAILURE() << "the setup did not throw";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.error);
            }
            EXPECT_EQ(claims(), c.claims);
            EXPECT_EQ(_status->gpioStatus->bits, 0b10);
            EXPECT_EQ(_fake.frees(), (std::vector<FakeGpio::LineCall>{{chip, vs, c.vsFree}, {chip, oe, c.oeFree}}));
            EXPECT_FALSE(_fake.claimed(chip, vs));
            EXPECT_FALSE(_fake.claimed(chip, oe));
            // Only the reference taken above is left. Without it the chip would have closed at the
            // failure, and a listener that released twice there would go unnoticed.
            EXPECT_EQ(_fake.openHandles(chip), 1);
        }
        // The listener gave its reference back at the failure: destroying it frees and releases nothing.
        EXPECT_EQ(_fake.frees().size(), 2u);
        std::vector<LogLine> expected{{spdlog::level::err, c.log}};
        if (c.vsFree < 0) {
            expected.push_back({spdlog::level::err, run + "lgGpioFree() for VS pin 16 failed, result: -1"});
        }
        if (c.oeFree < 0) {
            expected.push_back({spdlog::level::err, run + "lgGpioFree() for OE pin 18 failed, result: -1"});
        }
        EXPECT_EQ(errors(logged), expected);
        GpioInit::release();
        EXPECT_EQ(_fake.openHandles(chip), 0);
    }
}

TEST_F(GpioListenerTest, AMissingChipLeavesTheListenerStoppedAndTheCountAtZero) {
    _fake.removeChip(chip);
    {
        GpioListener listener;
        try {
            listener.runGpioListener(vs, oe, [] {});
            ADD_FAILURE() << "the run did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "GpioInit::addRef(): lgGpiochipOpen() failed");
        }
        // The run failed before it claimed a line or kept a reference, so stopping has nothing to
        // undo and logs nothing.
        const std::size_t logged = _log->lines().size();
        listener.stopGpioListener();
        EXPECT_EQ(_log->lines().size(), logged);
    }
    EXPECT_TRUE(_fake.claims().empty());
    EXPECT_TRUE(_fake.frees().empty());
    EXPECT_TRUE(_fake.userLabels(chip).empty());
    EXPECT_TRUE(errors().empty());
    // Unlike a failed claim, a missing chip sets no status bit and logs no error; the exception
    // alone reports it.
    EXPECT_EQ(_status->gpioStatus->bits, 0);
    _fake.addChip(chip, 32);
    EXPECT_TRUE(countIsZero());
}

TEST_F(GpioListenerTest, TheLedKeepsTheSharedChipOpenAfterTheListenerStops) {
    {
        // The fixture's own LED was built without chip 4 and holds nothing there, so this test
        // needs a second one that claims its three lines.
        const LedController led(LedThreads::None);
        ASSERT_TRUE(led.getDriverError().empty());
        {
            GpioListener listener;
            listener.runGpioListener(vs, oe, [] {});
            listener.stopGpioListener();
        }
        // The listener joined the chip the LED had opened, and its release left that handle alone.
        EXPECT_EQ(_fake.opens(chip), 1);
        EXPECT_EQ(_fake.openHandles(chip), 1);
        for (const int line : {LedController::_ledPinRed, LedController::_ledPinGreen, LedController::_ledPinBlue}) {
            EXPECT_TRUE(_fake.claimed(chip, line)) << line;
        }
    }
    EXPECT_EQ(_fake.closes(chip), 1);
}

TEST_F(GpioListenerTest, StopWaitsForACallbackInProgressAndNoneStartsAfterIt) {
    // Edges come from the alert thread, and from another thread that the lines' free does not wait for.
    for (const bool fromAlertThread : {true, false}) {
        SCOPED_TRACE(fromAlertThread ? "alert thread" : "other thread");
        _fake.reset();
        _fake.addChip(chip, 32);
        // Holds a tick at gate.pass() until open(), so the stop can be observed while a callback
        // is in progress.
        KxTest::Gate gate;
        // What the tick uses, destroyed as soon as the stop has returned.
        auto used = std::make_unique<std::vector<int>>();
        // The tick's end and the stop's return each take the next number, so comparing them shows
        // the order without a clock: one tick ending before the stop gives 1 and 2.
        std::atomic<int> sequence{0};
        std::atomic<int> tickEnded{0};
        std::atomic<int> stopReturned{0};
        GpioListener listener;
        listener.runGpioListener(vs, oe, [&] {
            gate.pass();
            used->push_back(1);
            tickEnded = ++sequence;
        });
        std::thread deliverer;
        if (fromAlertThread) {
            _fake.injectEdges(chip, vs, {1, 1});
        } else {
            deliverer = std::thread([&] {
                std::vector<lgGpioAlert_s> batch{{{1, chip, vs, 1}}, {{2, chip, vs, 1}}};
                // Called directly, past the fake's alert thread, so only the listener's own
                // waiting can hold the stop back.
                GpioListener::lgpioCallback(2, batch.data(), &listener);
            });
        }
        // The stop may start only once a tick is inside the callback; otherwise it could win the
        // race and there would be nothing to wait for.
        ASSERT_TRUE(gate.awaitHeld());

        const std::string stopping = "GpioListener::stopGpioListener";
        // The recorder keeps the lines of the earlier round, so the new stop is recognised by a
        // count above this one.
        const std::size_t stops = _log->count(spdlog::level::trace, stopping);
        std::thread stopper([&] {
            listener.stopGpioListener();
            stopReturned = ++sequence;
        });
        // On the alert thread's edges the free itself waits; otherwise the stop gets past it.
        ASSERT_TRUE(eventually([&] {
            return _log->count(spdlog::level::trace, stopping) > stops &&
                   (fromAlertThread || _fake.frees().size() == 2);
        }));
        // The stop must still be blocked, so this wait has to run out; it costs the full 100 ms in
        // each round.
        EXPECT_FALSE(eventually([&] { return stopReturned != 0; }, std::chrono::milliseconds(100)));
        gate.open();
        stopper.join();
        if (deliverer.joinable()) deliverer.join();
        EXPECT_LT(tickEnded, stopReturned);
        // A tick that ran after this point would use a null pointer.
        used.reset();

        // An edge that reaches the listener after the stop calls nothing and reads nothing.
        const std::size_t reads = _fake.reads().size();
        lgGpioAlert_s late{{9, chip, vs, 1}};
        GpioListener::lgpioCallback(1, &late, &listener);
        EXPECT_EQ(_fake.reads().size(), reads);
        EXPECT_EQ(_fake.frees(), (std::vector<FakeGpio::LineCall>{{chip, vs, 0}, {chip, oe, 0}}));
    }
}

TEST_F(GpioListenerTest, ATickMayStopTheListener) {
    AlertBarrier barrier(_fake);
    std::atomic<int> ticks{0};
    GpioListener listener;
    listener.runGpioListener(vs, oe, [&] {
        ++ticks;
        // The stop runs inside the callback it would otherwise wait for, so it has to leave that
        // call out of its waiting or it would never return. The second edge of the batch then
        // finds the listener stopped: one tick, one read.
        listener.stopGpioListener();
    });
    _fake.injectEdges(chip, vs, {1, 1});
    ASSERT_TRUE(barrier.pass());
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(_fake.reads().size(), 1u);
    EXPECT_EQ(_fake.frees(), (std::vector<FakeGpio::LineCall>{{chip, vs, 0}, {chip, oe, 0}}));
    EXPECT_EQ(_fake.openHandles(chip), 0);
    EXPECT_TRUE(errors().empty());
}

TEST_F(GpioListenerTest, DestructionLogsALabelThatCannotBeClearedAndDoesNotThrow) {
    {
        GpioListener listener;
        listener.runGpioListener(vs, oe, [] {});
        // Set after the run has labelled the chip, so it hits the clearing in the destructor. A
        // destructor is noexcept by default, and an exception leaving it would end the process.
        _fake.failCall(FakeGpio::Call::SetUser, -EIO, chip);
    }
    EXPECT_EQ(errors(), (std::vector<LogLine>{{spdlog::level::err,
                                               "GpioListener::~GpioListener: GpioInit::release(): lgGpioSetUser() "
                                               "failed"}}));
    EXPECT_EQ(_fake.frees().size(), 2u);
    // The chip stays open with its label; the next first reference takes it over and closes it.
    EXPECT_EQ(_fake.openHandles(chip), 1);
    GpioInit::addRef();
    GpioInit::release();
    EXPECT_EQ(_fake.openHandles(chip), 0);
}

}  // namespace

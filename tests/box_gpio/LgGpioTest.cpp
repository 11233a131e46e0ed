/*
 * Checks the fake GPIO backend through the lg functions: what it records, which error codes it
 * returns, who owns a line, how alerts arrive and how injected failures work. The fixture opens
 * chip 4 for each test, and a line belongs to the handle that claimed it until it is freed or the
 * handle is closed. Alert batches are delivered on a thread of the fake, so the callback objects
 * here use a mutex or atomics, and the tests wait for the delivery before they compare.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeGpio.h"
#include "gpio/GpioBackend.h"
#include "gpio/GpioChardevBackend.h"
#include "gpio/LgGpio.h"
#include "kestrovanix/testsupport/Eventually.h"

namespace {

using KxTest::FakeGpio;

// What one alert callback saw.
struct Batch {
    std::thread::id thread;
    std::vector<lgGpioReport_t> reports;
};

// Collects the batches that reach a line's callback.
class BatchRecorder {
public:
    static void callback(int count, lgGpioAlert_s* alerts, void* user) {
        auto* self = static_cast<BatchRecorder*>(user);
        Batch batch{std::this_thread::get_id(), {}};
        // The reports are copied, so nothing refers to the alerts array once the callback has
        // returned.
        for (int i = 0; i < count; ++i) batch.reports.push_back(alerts[i].report);
        std::lock_guard lock(self->_mutex);
        self->_batches.push_back(batch);
    }
    // Returns a copy made under the lock, because the alert thread may add a batch while the test
    // reads.
    std::vector<Batch> batches() const {
        std::lock_guard lock(_mutex);
        return _batches;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Batch> _batches;
};

class LgGpioTest : public ::testing::Test {
protected:
    void SetUp() override {
        _fake.reset();
        _fake.addChip(4, 32);
        _handle = lgGpiochipOpen(4);
        ASSERT_GE(_handle, 0);
    }
    void TearDown() override { _fake.reset(); }

    FakeGpio& _fake = FakeGpio::install();
    int _handle = -1;
};

TEST_F(LgGpioTest, RecordsClaimsFreesReadsAndPwmWithTheirArguments) {
    ASSERT_EQ(lgGpioSetUser(_handle, "kestrovanix_norvo"), 0);
    EXPECT_EQ(lgGpioClaimInput(_handle, LG_SET_PULL_DOWN, 16), 0);
    EXPECT_EQ(lgGpioClaimInput(_handle, LG_SET_PULL_DOWN, 18), 0);
    EXPECT_EQ(lgGpioClaimAlert(_handle, LG_SET_PULL_DOWN, LG_RISING_EDGE, 16, -1), 0);
    EXPECT_EQ(lgGpioClaimOutput(_handle, 0, 15, 1), 0);
    _fake.setLevel(4, 18, 1);
    EXPECT_EQ(lgGpioRead(_handle, 18), 1);
    EXPECT_EQ(lgGpioRead(_handle, 12), -EPERM);
    EXPECT_EQ(lgTxPwm(_handle, 15, 100.0f, 49.8f, 0, 0), 0);
    EXPECT_EQ(lgTxPwm(_handle, 15, 100.0f, 0.0f, 0, 0), 0);
    // The line was claimed with level 1; a duty cycle of 0 leaves it low.
    EXPECT_EQ(_fake.level(4, 15), 0);
    EXPECT_EQ(lgGpioFree(_handle, 16), 0);
    EXPECT_EQ(lgGpioFree(_handle, 18), 0);
    EXPECT_EQ(lgGpioFree(_handle, 18), -EPERM);

    const std::string label = "kestrovanix_norvo";
    EXPECT_EQ(_fake.claims(), (std::vector<FakeGpio::Claim>{
                                  {4, 16, FakeGpio::Kind::Input, LG_SET_PULL_DOWN, 0, 0, label, 0},
                                  {4, 18, FakeGpio::Kind::Input, LG_SET_PULL_DOWN, 0, 0, label, 0},
                                  {4, 16, FakeGpio::Kind::Alert, LG_SET_PULL_DOWN, LG_RISING_EDGE, 0, label, 0},
                                  {4, 15, FakeGpio::Kind::Output, 0, 0, 1, label, 0},
                              }));
    EXPECT_EQ(_fake.reads(), (std::vector<FakeGpio::LineCall>{{4, 18, 1}, {4, 12, -EPERM}}));
    EXPECT_EQ(_fake.pwms(), (std::vector<FakeGpio::Pwm>{{4, 15, 100.0f, 49.8f, 0}, {4, 15, 100.0f, 0.0f, 0}}));
    EXPECT_EQ(_fake.frees(), (std::vector<FakeGpio::LineCall>{{4, 16, 0}, {4, 18, 0}, {4, 18, -EPERM}}));
    EXPECT_FALSE(_fake.claimed(4, 16));
    EXPECT_TRUE(_fake.claimed(4, 15));
    EXPECT_EQ(_fake.user(4, 15), label);
}

TEST_F(LgGpioTest, ALineIsHeldByOneHandleAtATime) {
    const int other = lgGpiochipOpen(4);
    ASSERT_GE(other, 0);
    ASSERT_EQ(lgGpioClaimInput(_handle, LG_SET_PULL_DOWN, 16), 0);
    // -EBUSY means that another handle holds the line, -EPERM below that this handle has no claim
    // to free.
    EXPECT_EQ(lgGpioClaimAlert(other, LG_SET_PULL_DOWN, LG_RISING_EDGE, 16, -1), -EBUSY);
    EXPECT_EQ(lgGpioFree(other, 16), -EPERM);
    // The holder itself may turn its input into an alert line.
    EXPECT_EQ(lgGpioClaimAlert(_handle, LG_SET_PULL_DOWN, LG_RISING_EDGE, 16, -1), 0);
    EXPECT_EQ(lgGpiochipClose(_handle), 0);
    EXPECT_FALSE(_fake.claimed(4, 16));
    EXPECT_EQ(lgGpioClaimInput(other, 0, 16), 0);
    EXPECT_EQ(lgGpioClaimInput(_handle, 0, 17), -EBADF);
}

TEST_F(LgGpioTest, ABatchOfTwoEdgesIsOneCallOnTheAlertThread) {
    BatchRecorder recorder;
    // The genlock input's order: input claim, callback, then the alert claim that replaces the input.
    ASSERT_EQ(lgGpioClaimInput(_handle, LG_SET_PULL_DOWN, 16), 0);
    ASSERT_EQ(lgGpioSetAlertsFunc(_handle, 16, &BatchRecorder::callback, &recorder), 0);
    ASSERT_EQ(lgGpioClaimAlert(_handle, LG_SET_PULL_DOWN, LG_RISING_EDGE, 16, -1), 0);
    _fake.injectEdges(4, 16, {1, 1});
    ASSERT_TRUE(KxTest::eventually([&] { return recorder.batches().size() == 1; }));
    _fake.injectEdges(4, 16, {1});
    ASSERT_TRUE(KxTest::eventually([&] { return recorder.batches().size() == 2; }));

    const std::vector<Batch> batches = recorder.batches();
    ASSERT_EQ(batches[0].reports.size(), 2u);
    for (const lgGpioReport_t& report : batches[0].reports) {
        EXPECT_EQ(report.chip, 4);
        EXPECT_EQ(report.gpio, 16);
        EXPECT_EQ(report.level, 1);
    }
    EXPECT_LT(batches[0].reports[0].timestamp, batches[0].reports[1].timestamp);
    EXPECT_EQ(batches[1].reports.size(), 1u);
    EXPECT_NE(batches[0].thread, std::this_thread::get_id());
    EXPECT_EQ(batches[0].thread, batches[1].thread);
}

// A callback that is running while the line is freed holds the free back until it returns.
struct SlowCallback {
    std::atomic<int> calls{0};
    // Set by the test just before the free, and freed just after it, so the callback can tell
    // which side of the free it runs on.
    std::atomic<bool> freeing{false};
    std::atomic<bool> freed{false};
    std::atomic<bool> freedDuringCall{false};
    std::atomic<bool> calledAfterFree{false};

    static void callback(int, lgGpioAlert_s*, void* user) {
        auto* self = static_cast<SlowCallback*>(user);
        if (self->freed) self->calledAfterFree = true;
        if (self->calls++ == 0) {
            KxTest::eventually([self] { return self->freeing.load(); });
            // A free that does not wait for this call returns meanwhile.
            KxTest::eventually([self] { return self->freed.load(); }, std::chrono::milliseconds(200));
            // When the free waits for this call, freed cannot turn true in the meantime and the
            // wait above runs its full 200 ms.
            if (self->freed) self->freedDuringCall = true;
        }
    }
};

TEST_F(LgGpioTest, NoCallbackRunsOrStartsAfterFreeReturns) {
    SlowCallback slow;
    ASSERT_EQ(lgGpioSetAlertsFunc(_handle, 16, &SlowCallback::callback, &slow), 0);
    ASSERT_EQ(lgGpioClaimAlert(_handle, LG_SET_PULL_DOWN, LG_RISING_EDGE, 16, -1), 0);
    // Five separate batches, so that others can still be queued while the first call is held.
    for (int batch = 0; batch < 5; ++batch) _fake.injectEdges(4, 16, {1});
    ASSERT_TRUE(KxTest::eventually([&] { return slow.calls > 0; }));
    // Set only after the first call has begun, so the free below meets a running callback.
    slow.freeing = true;
    EXPECT_EQ(lgGpioFree(_handle, 16), 0);
    slow.freed = true;
    // The count can be anything from 1 to 5, depending on what was handled before the free
    // returned; what matters is that it stays the same from here on.
    const int callsAtFree = slow.calls;

    // The line comes back for alerts without a callback: the freed one is gone with the claim.
    ASSERT_EQ(lgGpioClaimAlert(_handle, LG_SET_PULL_DOWN, LG_RISING_EDGE, 16, -1), 0);
    _fake.injectEdges(4, 16, {1});
    ASSERT_TRUE(KxTest::eventually([&] { return _fake.pendingBatches() == 0; }));
    EXPECT_FALSE(slow.freedDuringCall);
    EXPECT_FALSE(slow.calledAfterFree);
    EXPECT_EQ(slow.calls, callsAtFree);
}

TEST_F(LgGpioTest, AnInjectedFailureIsTheCallsResult) {
    ASSERT_EQ(lgGpioClaimOutput(_handle, 0, 15, 1), 0);
    ASSERT_EQ(lgGpioClaimInput(_handle, 0, 18), 0);
    lgChipInfo_t chipInfo{};
    lgLineInfo_t lineInfo{};
    const std::vector<std::pair<FakeGpio::Call, std::function<int()>>> calls = {
        {FakeGpio::Call::ChipOpen, [] { return lgGpiochipOpen(4); }},
        {FakeGpio::Call::SetUser, [&] { return lgGpioSetUser(_handle, "x"); }},
        {FakeGpio::Call::ChipInfo, [&] { return lgGpioGetChipInfo(_handle, &chipInfo); }},
        {FakeGpio::Call::LineInfo, [&] { return lgGpioGetLineInfo(_handle, 3, &lineInfo); }},
        {FakeGpio::Call::ClaimInput, [&] { return lgGpioClaimInput(_handle, 0, 16); }},
        {FakeGpio::Call::ClaimOutput, [&] { return lgGpioClaimOutput(_handle, 0, 14, 1); }},
        {FakeGpio::Call::ClaimAlert, [&] { return lgGpioClaimAlert(_handle, 0, LG_RISING_EDGE, 16, -1); }},
        {FakeGpio::Call::SetAlertsFunc,
         [&] { return lgGpioSetAlertsFunc(_handle, 16, &BatchRecorder::callback, nullptr); }},
        {FakeGpio::Call::Read, [&] { return lgGpioRead(_handle, 18); }},
        {FakeGpio::Call::TxPwm, [&] { return lgTxPwm(_handle, 15, 100.0f, 50.0f, 0, 0); }},
        {FakeGpio::Call::Free, [&] { return lgGpioFree(_handle, 18); }},
        {FakeGpio::Call::ChipClose, [&] { return lgGpiochipClose(_handle); }},
    };
    for (const auto& [call, run] : calls) {
        SCOPED_TRACE(static_cast<int>(call));
        _fake.failCall(call, -EIO);
        EXPECT_EQ(run(), -EIO);
        // At least 0 rather than exactly 0, because a successful open returns its handle.
        EXPECT_GE(run(), 0) << "the failure wears off after one call";
    }
}

TEST_F(LgGpioTest, AFailureCanAimAtOneLineAndLast) {
    _fake.failCall(FakeGpio::Call::ClaimInput, -EIO, 18, FakeGpio::always);
    EXPECT_EQ(lgGpioClaimInput(_handle, 0, 16), 0);
    EXPECT_EQ(lgGpioClaimInput(_handle, 0, 18), -EIO);
    EXPECT_EQ(lgGpioClaimInput(_handle, 0, 18), -EIO);
    // For an open the aim is a chip number, so a failure for chip 5 leaves chip 4 alone.
    _fake.failCall(FakeGpio::Call::ChipOpen, -ENODEV, 5);
    EXPECT_GE(lgGpiochipOpen(4), 0);
}

TEST_F(LgGpioTest, ArgumentsOutOfRangeAreRefused) {
    ASSERT_EQ(lgGpioClaimOutput(_handle, 0, 15, 1), 0);
    const std::string longLabel(LG_MAX_LABEL_LENGTH + 1, 'x');
    // Each entry has one bad argument and is otherwise valid. NaN needs its own entry because
    // ordered comparisons with it are false, so a test such as f < low || f > high would let it
    // through.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"chip number", [] { return lgGpiochipOpen(-1); }},
        {"null label", [&] { return lgGpioSetUser(_handle, nullptr); }},
        {"long label", [&] { return lgGpioSetUser(_handle, longLabel.c_str()); }},
        {"null chip info", [&] { return lgGpioGetChipInfo(_handle, nullptr); }},
        {"null line info", [&] { return lgGpioGetLineInfo(_handle, 1, nullptr); }},
        {"line", [&] { return lgGpioClaimInput(_handle, 0, -1); }},
        {"claim flags", [&] { return lgGpioClaimInput(_handle, 0x20, 16); }},
        {"output level", [&] { return lgGpioClaimOutput(_handle, 0, 14, 2); }},
        {"no edges", [&] { return lgGpioClaimAlert(_handle, 0, 0, 16, -1); }},
        {"unknown edges", [&] { return lgGpioClaimAlert(_handle, 0, 4, 16, -1); }},
        {"notification handle", [&] { return lgGpioClaimAlert(_handle, 0, LG_RISING_EDGE, 16, 0); }},
        {"zero frequency", [&] { return lgTxPwm(_handle, 15, 0.0f, 50.0f, 0, 0); }},
        {"high frequency", [&] { return lgTxPwm(_handle, 15, 20000.0f, 50.0f, 0, 0); }},
        {"NaN frequency", [&] { return lgTxPwm(_handle, 15, std::nanf(""), 50.0f, 0, 0); }},
        {"negative duty", [&] { return lgTxPwm(_handle, 15, 100.0f, -1.0f, 0, 0); }},
        {"duty above 100", [&] { return lgTxPwm(_handle, 15, 100.0f, 100.5f, 0, 0); }},
        {"PWM offset", [&] { return lgTxPwm(_handle, 15, 100.0f, 50.0f, 10, 0); }},
        {"PWM cycles", [&] { return lgTxPwm(_handle, 15, 100.0f, 50.0f, 0, 3); }},
    };
    for (const auto& [what, run] : calls) EXPECT_EQ(run(), -EINVAL) << what;
    // Refused PWM calls are not recorded, unlike refused reads and frees.
    EXPECT_TRUE(_fake.pwms().empty());
    EXPECT_EQ(lgGpioRead(_handle + 100, 15), -EBADF);
    EXPECT_EQ(lgTxPwm(_handle, 16, 100.0f, 50.0f, 0, 0), -EPERM);
}

TEST_F(LgGpioTest, TheBackendCannotChangeOnceInUse) {
    GpioChardevBackend other;
    // The fixture has already opened a chip through the fake, so a change would leave its handle
    // to a backend that did not issue it. Setting the same backend again is accepted.
    EXPECT_THROW(useGpioBackend(other), std::logic_error);
    EXPECT_NO_THROW(useGpioBackend(_fake));
    EXPECT_EQ(&gpioBackend(), static_cast<GpioBackend*>(&_fake));
}

}  // namespace

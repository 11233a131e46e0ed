// What the status LED shows for each application state and each error bit the service sets: the
// status board driving the controller tick by tick, on a box without GPIO chip 4 (no driver).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FakeGpio.h"
#include "led/LedController.h"
#include "led/LedSequenceStorage.h"
#include "status/AppStatus.h"
#include "status/StatusBits.h"

namespace {

using Kestrovanix::Driver::LedColors::Black;
using std::chrono::milliseconds;

constexpr milliseconds tick{50};
constexpr LedColor healthy{0, 255, 0};

LedColor colorOf(const LedSequence& sequence, milliseconds time) {
    LedColor color = Black;
    EXPECT_TRUE(sequence.getColorByTime(time, color)) << time.count();
    return color;
}

// The status board and its LED controller, without a driver.
struct Board {
    Board() : led(quietLed()), status(led, [] { return std::vector<Utils::InterfaceAddress>{}; }) {}

    static LedThreads quietLed() {
        // The controller says on standard error that it has no chip; the board prints its address.
        testing::internal::CaptureStderr();
        return LedThreads::None;
    }

    // The colours of count ticks of 50 ms; the first shows the time 0.
    std::vector<LedColor> ticks(int count) {
        std::vector<LedColor> colors;
        for (int i = 0; i < count; ++i) colors.push_back(led.step(tick));
        return colors;
    }

    LedController led;
    AppStatus status;
};

class StatusLedTest : public ::testing::Test {
protected:
    StatusLedTest() { _gpio.reset(); }

    // A board with its start-up output kept from the test's.
    static std::unique_ptr<Board> board() {
        testing::internal::CaptureStdout();
        auto built = std::make_unique<Board>();
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return built;
    }

    KxTest::FakeGpio& _gpio = KxTest::FakeGpio::install();
};

TEST_F(StatusLedTest, TheBoxHasNoDriverHere) {
    const auto box = board();
    EXPECT_EQ(box->led.getDriver(), nullptr);
    EXPECT_NE(box->led.getDriverError(), "");
}

TEST_F(StatusLedTest, EachStatePlaysItsPatternAndErrorKeepsPlayingWhileItHolds) {
    const struct {
        AppState state;
        const LedSequence& sequence;
    } states[] = {{AppState::Initializing, LedSequenceStorage::initializing},
                  {AppState::ZylDisconnected, LedSequenceStorage::noZyl},
                  {AppState::Tracking3Dof, LedSequenceStorage::tracking3DoF},
                  {AppState::Tracking6Dof, LedSequenceStorage::tracking6DoF},
                  {AppState::Error, LedSequenceStorage::error}};
    const auto box = board();
    for (const auto& s : states) {
        SCOPED_TRACE(static_cast<int>(s.state));
        box->status.setState(s.state);
        // Two passes of Error's 5.5 s; the breaths loop by themselves.
        const std::vector<LedColor> colors = box->ticks(222);
        for (int i = 0; i <= 110; ++i) EXPECT_EQ(colors[i], colorOf(s.sequence, tick * i)) << "tick " << i;
        if (s.state != AppState::Error) continue;
        // Its end shows at 5500 ms; the next tick starts it over.
        for (int i = 111; i < 222; ++i) EXPECT_EQ(colors[i], colorOf(s.sequence, tick * (i - 111))) << "tick " << i;
    }
}

TEST_F(StatusLedTest, EachErrorBitBlinksItsColourInItsSubsystemsPlaceOverTheState) {
    const LedColor red{255, 0, 0}, blue{0, 0, 255}, magenta{255, 0, 255}, yellow{255, 255, 0}, white{255, 255, 255};
    const struct {
        int place;  // settings, tracking, network, GPIO
        unsigned long bit;
        LedColor color;
    } bits[] = {
        {0, StatusBits::Settings::missing, red},      {1, StatusBits::Tracking::library, red},
        {1, StatusBits::Tracking::network, blue},     {1, StatusBits::Tracking::environment, magenta},
        {1, StatusBits::Tracking::placement, yellow}, {1, StatusBits::Tracking::task, white},
        {2, StatusBits::Network::socket, red},        {2, StatusBits::Network::destination, blue},
        {2, StatusBits::Network::send, magenta},      {3, StatusBits::Gpio::syncInput, blue},
        {3, StatusBits::Gpio::noSignal, magenta},
    };
    for (const auto& b : bits) {
        SCOPED_TRACE(std::to_string(b.place) + " bit " + std::to_string(b.bit));
        const auto box = board();
        const std::shared_ptr<SubsystemStatus> places[] = {box->status.settingsStatus, box->status.trackingStatus,
                                                           box->status.networkStatus, box->status.gpioStatus};
        box->status.setState(AppState::Tracking6Dof);
        box->ticks(5);
        places[b.place]->setBit(b.bit, true);
        // Four 500 ms blinks, one per subsystem, then 2 s dark: 5.5 s.
        const std::vector<LedColor> colors = box->ticks(110);
        for (int i = 0; i < 110; ++i) {
            const int time = i * 50;
            const int place = time / 1000;
            const bool lit = place < 4 && time % 1000 < 500;
            EXPECT_EQ(colors[i], lit ? (place == b.place ? b.color : healthy) : Black) << "tick " << i;
        }
        // Cleared: the state's breath, which stood still meanwhile, goes on where it stood.
        places[b.place]->setBit(b.bit, false);
        EXPECT_EQ(box->led.step(tick), colorOf(LedSequenceStorage::tracking6DoF, tick * 5));
    }
}

}  // namespace

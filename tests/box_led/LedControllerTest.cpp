/*
 * Drives the LED controller against the in-memory GPIO chip and checks both the colours it chooses
 * and the PWM calls its driver makes. With LedThreads::None nothing runs by itself: step()
 * advances time and returns the colour to show, and the driver's refresh() writes changed channels
 * to the lines. Messages win over error patterns, which win over the operational sequence, and a
 * covered sequence pauses until it shows again. Further tests cover claiming and giving back the
 * lines and the chip, also when GPIO calls fail, and the last one runs the real threads.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeGpio.h"
#include "gpio/GpioInit.h"
#include "led/LedController.h"
#include "led/LedSequenceStorage.h"
#include "status/GpioSubsystemStatus.h"
#include "status/NetworkSubsystemStatus.h"
#include "status/SettingsSubsystemStatus.h"
#include "status/TrackingSubsystemStatus.h"

namespace {

using Kestrovanix::Driver::LedColors::Black;
using KxTest::FakeGpio;
using std::chrono::milliseconds;

// The first tick of a sequence shows its time 0, so tick i shows the time i * 50 ms.
constexpr milliseconds tick{50};
// Both the lit colour of newSettingsAccepted and the first frame of tracking6DoF, so this colour
// alone does not tell the two apart.
constexpr LedColor lit6DoF{0, 128, 0};
constexpr LedColor green{0, 255, 0};
constexpr LedColor magenta{255, 0, 255};
constexpr LedColor cyan{0, 255, 255};
// Line offsets on chip 4, listed in the order in which the driver claims and frees them.
constexpr int red = 15, greenLine = 14, blue = 12;

// The green breath of tracking6DoF at a time of its 2000 ms loop.
LedColor breath6DoF(long long timeMs) {
    // The expected colour comes from the sequence itself, so the tests check when the breath
    // stands where, not the shape of its curve.
    LedColor color{};
    LedSequenceStorage::tracking6DoF.getColorByTime(milliseconds{timeMs}, color);
    return color;
}

class LedControllerTest : public ::testing::Test {
protected:
    // In the constructor, so that controllers of derived fixtures find the chip.
    LedControllerTest() {
        // The fake is shared by the whole process, so whatever an earlier test left is dropped
        // before the chip is added.
        _fake.reset();
        _fake.addChip(4, 32);
    }
    void TearDown() override { _fake.reset(); }

    // The colours of `count` ticks of 50 ms.
    std::vector<LedColor> steps(LedController& controller, int count) {
        std::vector<LedColor> colors;
        for (int i = 0; i < count; ++i) colors.push_back(controller.step(tick));
        return colors;
    }

    // The first colour of each message still to play, playing each to its end.
    static std::vector<LedColor> playedMessages(LedController& controller) {
        std::vector<LedColor> played;
        // The bound of 10 ends the loop if a message never finishes, so that the comparison fails
        // instead of the test hanging.
        while (controller.getMessageState()->hasData() && played.size() < 10) {
            // A step of 0 ms shows the message without moving its clock; the hour that follows
            // runs past its end.
            played.push_back(controller.step(milliseconds(0)));
            controller.step(std::chrono::hours(1));
        }
        return played;
    }

    // Initialised before the constructor body, which already uses it. install() hands out the same
    // object each time.
    FakeGpio& _fake = FakeGpio::install();
};

TEST_F(LedControllerTest, ClaimsTheThreeLinesDarkAndStaysBlackWithNothingToShow) {
    LedController controller(LedThreads::None);
    ASSERT_NE(controller.getDriver(), nullptr);
    EXPECT_EQ(controller.getDriverError(), "");
    const auto output = [](int line) {
        // The lines are active low, so the initial level of 1 is dark. The remaining zeros are no
        // flags, no edges and a successful result.
        return FakeGpio::Claim{4, line, FakeGpio::Kind::Output, 0, 0, 1, "kestrovanix_norvo", 0};
    };
    EXPECT_EQ(_fake.claims(), (std::vector<FakeGpio::Claim>{output(red), output(greenLine), output(blue)}));
    for (const LedColor& color : steps(controller, 5)) EXPECT_EQ(color, Black);
    controller.getDriver()->refresh();
    EXPECT_TRUE(_fake.pwms().empty()) << "black is what the claim already shows";
}

TEST_F(LedControllerTest, AMessagePlaysOverTheBreathWhichResumesWhereItStood) {
    LedController controller(LedThreads::None);
    controller.getOperationalState()->setNextSequence(&LedSequenceStorage::tracking6DoF);
    // Ten ticks show 0 to 450 ms, so 500 ms is the next time due, and the message must not use it
    // up.
    steps(controller, 10);  // the breath stands at 450 ms
    controller.getMessageState()->addSequenceToQueue(&LedSequenceStorage::newSettingsAccepted);

    // 2500 ms of blinking and the tick that ends it, then the breath one tick further.
    const std::vector<LedColor> colors = steps(controller, 53);
    for (int i = 0; i <= 50; ++i) {
        // Lit for the first half of every 500 ms: ticks 0 to 4 are lit, 5 to 9 dark, and 10 is lit
        // again. Tick 50 is the one that ends the message, and it is dark.
        const bool on = i < 50 && (i * 50) % 500 < 250;
        EXPECT_EQ(colors[i], on ? lit6DoF : Black) << "message tick " << i;
    }
    // 51 ticks have passed since 450 ms was shown, yet the breath goes on at 500 ms: its clock
    // stands still while it is covered.
    EXPECT_EQ(colors[51], breath6DoF(500));
    EXPECT_EQ(colors[52], breath6DoF(550));
    EXPECT_FALSE(controller.getMessageState()->hasData());
}

TEST_F(LedControllerTest, TwoQueuedMessagesAreOneLowerTickApart) {
    LedController controller(LedThreads::None);
    controller.getOperationalState()->setNextSequence(&LedSequenceStorage::tracking6DoF);
    controller.getMessageState()->addSequenceToQueue(&LedSequenceStorage::newSettingsAccepted);
    controller.getMessageState()->addSequenceToQueue(&LedSequenceStorage::newSettingsDeclined);

    // Ticks 0 to 49 play the first message, 50 ends it, 51 belongs to the breath and 52 starts the
    // second message.
    const std::vector<LedColor> colors = steps(controller, 53);
    EXPECT_EQ(colors[0], lit6DoF);
    EXPECT_EQ(colors[50], Black);
    // The lower source's clock had not started: it shows its first frame.
    EXPECT_EQ(colors[51], breath6DoF(0));
    EXPECT_EQ(colors[52], (LedColor{128, 0, 0}));
}

TEST_F(LedControllerTest, ABurstOfMessagesKeepsTwoWaitingSoTheLatestShowsWithinThree) {
    LedController controller(LedThreads::None);
    LedMessageState& messages = *controller.getMessageState();
    messages.addSequenceToQueue(&LedSequenceStorage::newSettingsAccepted);
    // Starts the first message before the burst, so the burst meets one message playing and none
    // waiting.
    controller.step(tick);  // it plays
    // A thousand updates in a row; the last one differs.
    for (int i = 0; i < 998; ++i) messages.addSequenceToQueue(&LedSequenceStorage::newSettingsAccepted);
    // With two places for waiting messages, the first of the burst keeps its place and each later
    // one replaces the second. The differing colour shows that the very last one won.
    messages.addSequenceToQueue(&LedSequenceStorage::newSettingsDeclined);
    // The one playing, the first that waited, and the latest in place of the newer waiting ones.
    EXPECT_EQ(playedMessages(controller), (std::vector<LedColor>{lit6DoF, lit6DoF, {128, 0, 0}}));
}

// Three messages are queued without a step between them, and none may replace another.
TEST_F(LedControllerTest, MessagesQueuedBeforeAnyPlaysAllPlay) {
    LedController controller(LedThreads::None);
    // The LED test's two, or three sticks found at once.
    for (const LedSequence* sequence :
         {&LedSequenceStorage::testBinary, &LedSequenceStorage::testLinear, &LedSequenceStorage::newSettingsNotFound}) {
        controller.getMessageState()->addSequenceToQueue(sequence);
    }
    // testBinary and testLinear both start red, so this shows that both play but not which of them
    // came first.
    EXPECT_EQ(playedMessages(controller), (std::vector<LedColor>{{255, 0, 0}, {255, 0, 0}, {0, 0, 128}}));
}

// Adds a controller with all four subsystems registered and no bit set; a test then sets the bits
// it needs. Each subsystem has a slot of one second in the pattern, in the order settings,
// tracking, network, GPIO.
class LedErrorPatternTest : public LedControllerTest {
protected:
    void SetUp() override {
        LedErrorState& errors = *_controller.getErrorState();
        errors.registerSettingsSubsystem(_settings);
        errors.registerTrackingSubsystem(_tracking);
        errors.registerNetworkSubsystem(_network);
        errors.registerGpioSubsystem(_gpio);
    }

    // Declared before the status objects because they are given its address. The base constructor
    // has already added the chip, so this controller gets its driver.
    LedController _controller{LedThreads::None};
    std::shared_ptr<SettingsSubsystemStatus> _settings = std::make_shared<SettingsSubsystemStatus>(&_controller);
    std::shared_ptr<TrackingSubsystemStatus> _tracking = std::make_shared<TrackingSubsystemStatus>(&_controller);
    std::shared_ptr<NetworkSubsystemStatus> _network = std::make_shared<NetworkSubsystemStatus>(&_controller);
    std::shared_ptr<GpioSubsystemStatus> _gpio = std::make_shared<GpioSubsystemStatus>(&_controller);
};

TEST_F(LedErrorPatternTest, OneBlinkPerSubsystemThenADarkTickThenAgain) {
    _controller.getOperationalState()->setNextSequence(&LedSequenceStorage::tracking6DoF);
    // One bit in one subsystem is enough to start the whole pattern; the three subsystems without
    // errors blink green in it.
    _tracking->setBit(2, true);

    // One pass is 5500 ms plus the tick that ends it: 112 ticks.
    const std::vector<LedColor> colors = steps(_controller, 2 * 112);
    for (int i = 0; i < 2 * 112; ++i) {
        const int t = (i % 112) * 50;
        const LedColor blinks[] = {green, magenta, green, green};
        // The first 4000 ms are four slots, lit in their first half; the rest of the pass is dark.
        // Tick 25 is at 1250 ms, in slot 1 and lit, so magenta; tick 32 is at 1600 ms and dark;
        // tick 112 starts again at 0.
        const LedColor expected = t < 4000 && t % 1000 < 500 ? blinks[t / 1000] : Black;
        EXPECT_EQ(colors[i], expected) << "tick " << i;
    }

    // A message still beats it.
    _controller.getMessageState()->addSequenceToQueue(&LedSequenceStorage::newSettingsDeclined);
    EXPECT_EQ(_controller.step(tick), (LedColor{128, 0, 0}));
}

TEST_F(LedErrorPatternTest, ClearingTheBitsResumesTheBreathWhereItStood) {
    _controller.getOperationalState()->setNextSequence(&LedSequenceStorage::tracking6DoF);
    steps(_controller, 7);  // the breath stands at 300 ms
    _network->setBit(0, true);
    // This green is the settings slot, which comes first and has no error; the network's own slot
    // starts 2000 ms into the pattern.
    EXPECT_EQ(_controller.step(tick), green);
    steps(_controller, 30);
    // Clears every bit at once by writing the field directly. The very next step must leave the
    // pattern, though it is in the middle of a pass.
    _network->bits = 0;
    // The breath last showed 300 ms, so it goes on at 350 ms; the 31 ticks of the pattern do not
    // count.
    EXPECT_EQ(_controller.step(tick), breath6DoF(350));
}

TEST_F(LedErrorPatternTest, ColoursOfTheLowestBitAndOfBitSeven) {
    _settings->setBit(7, true);
    _gpio->setBit(4, true);
    _gpio->setBit(6, true);
    // A slot lasts 20 ticks, so ticks 0, 20, 40 and 60 are the first of the four slots.
    const std::vector<LedColor> colors = steps(_controller, 61);
    EXPECT_EQ(colors[0], cyan) << "bit 7 shares the last entry";
    EXPECT_EQ(colors[20], green);
    EXPECT_EQ(colors[40], green);
    // Bits 4 and 6 are both set, and only the lower one chooses the colour.
    EXPECT_EQ(colors[60], (LedColor{255, 255, 255})) << "lowest bit 4";
}

TEST_F(LedControllerTest, AnUnregisteredSubsystemBlinksCyan) {
    LedController controller(LedThreads::None);
    auto tracking = std::make_shared<TrackingSubsystemStatus>(&controller);
    // Set before the subsystem is registered, so this also checks that errors from before
    // registration are shown.
    tracking->setBit(0, true);
    controller.getErrorState()->registerTrackingSubsystem(tracking);
    const std::vector<LedColor> colors = steps(controller, 21);
    // The settings slot comes first and nothing is registered for it. The tracking slot follows at
    // tick 20 with the red of bit 0.
    EXPECT_EQ(colors[0], cyan);
    EXPECT_EQ(colors[20], (LedColor{255, 0, 0}));
}

TEST_F(LedControllerTest, ASequenceThatCannotAnswerIsDroppedAndTheLedGoesOn) {
    LedController controller(LedThreads::None);
    const LedSequence broken({{{1, 1, 1}, milliseconds{100}}}, -1, 7);
    controller.getOperationalState()->setNextSequence(&LedSequenceStorage::tracking6DoF);
    controller.getMessageState()->addSequenceToQueue(&broken);
    testing::internal::CaptureStdout();
    // The same step that drops the message must already answer with the breath at its time 0, with
    // no dark tick between.
    const LedColor color = controller.step(tick);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(color, breath6DoF(0));
    EXPECT_NE(out.find("color change type is not supported"), std::string::npos) << out;
    // The message is gone rather than left at the head of the queue, where it would fail again on
    // each step.
    EXPECT_FALSE(controller.getMessageState()->hasData());
}

TEST_F(LedControllerTest, DriverWritesActiveLowDutyOnlyForChangedChannels) {
    LedController controller(LedThreads::None);
    LedGpioDriver& driver = *controller.getDriver();
    // Sets the driver's colour directly, past the message, error and operational sources.
    controller.setColorUnsafe({255, 255, 255});
    driver.refresh();
    controller.setColorUnsafe({255, 0, 0});
    driver.refresh();
    const auto pwm = [](int line, float duty) { return FakeGpio::Pwm{4, line, 100.0f, duty, 0}; };
    // White takes all three channels from dark to duty 0, which is fully lit. Going on to red
    // leaves the red channel at 0, so only green and blue are written, back to 100.
    EXPECT_EQ(_fake.pwms(), (std::vector<FakeGpio::Pwm>{pwm(red, 0), pwm(greenLine, 0), pwm(blue, 0),
                                                        pwm(greenLine, 100), pwm(blue, 100)}));

    driver.refresh();
    controller.setColorUnsafe({255, 0, 0});
    driver.refresh();
    EXPECT_EQ(_fake.pwms().size(), 5u) << "an unchanged colour writes nothing";

    controller.setColorUnsafe({128, 0, 0});
    driver.refresh();
    ASSERT_EQ(_fake.pwms().size(), 6u);
    EXPECT_EQ(_fake.pwms().back().line, red);
    // Active low turns 128 into (255 - 128) / 255 = 49.8039 percent.
    EXPECT_NEAR(_fake.pwms().back().dutyPercent, 49.8039f, 1e-3f);
}

TEST_F(LedControllerTest, AFailedPwmWriteIsReportedAndNotRetriedUntilTheValueChanges) {
    LedController controller(LedThreads::None);
    LedGpioDriver& driver = *controller.getDriver();
    // Limited to the red line, and repeated without end so that a second attempt would fail and be
    // seen as well.
    _fake.failCall(FakeGpio::Call::TxPwm, -EIO, red, FakeGpio::always);
    controller.setColorUnsafe({200, 0, 0});
    testing::internal::CaptureStdout();
    driver.refresh();
    driver.refresh();
    // Two refreshes give one message: the driver remembers the value it tried, not only the values
    // that were written.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FAILED TO SET RED: " + std::to_string(-EIO) + "\n");
    // The fake records failed PWM calls too, so this counts attempts. Green and blue stay at 0 and
    // need no write.
    EXPECT_EQ(_fake.pwms().size(), 1u);

    controller.setColorUnsafe({100, 0, 0});
    testing::internal::CaptureStdout();
    driver.refresh();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FAILED TO SET RED: " + std::to_string(-EIO) + "\n");
    EXPECT_EQ(_fake.pwms().size(), 2u);
}

TEST_F(LedControllerTest, DestructionDarkensFreesTheLinesAndGivesTheChipBack) {
    {
        LedController controller(LedThreads::None);
        controller.getOperationalState()->setNextSequence(&LedSequenceStorage::tracking6DoF);
        controller.step(tick);
        controller.getDriver()->refresh();
    }
    const std::vector<FakeGpio::Pwm> pwms = _fake.pwms();
    // The refresh lights green and the destructor darkens it. Red and blue never left dark and get
    // no write.
    ASSERT_EQ(pwms.size(), 2u);
    EXPECT_EQ(pwms.back(), (FakeGpio::Pwm{4, greenLine, 100.0f, 100.0f, 0}));
    EXPECT_EQ(_fake.frees(), (std::vector<FakeGpio::LineCall>{{4, red, 0}, {4, greenLine, 0}, {4, blue, 0}}));
    EXPECT_EQ(_fake.openHandles(4), 0);
    int handle = -1;
    EXPECT_FALSE(GpioInit::getHandle(handle));
    // The count is back at 0: a new reference opens the chip again.
    GpioInit::addRef();
    // The first open was the controller's. A count left above 0 would have reused that handle and
    // kept this at 1.
    EXPECT_EQ(_fake.opens(4), 2);
    // Balances the reference taken above, since the count belongs to the process and would reach
    // into later tests.
    GpioInit::release();
}

TEST_F(LedControllerTest, AChipThatCannotBeGivenBackDoesNotEndTheProcess) {
    {
        LedController controller(LedThreads::None);
        // Armed after construction, so the one failure meets the label call made when the chip is
        // given back, not the one made when it was opened.
        _fake.failCall(FakeGpio::Call::SetUser, -EIO);
        testing::internal::CaptureStdout();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GpioInit::release(): lgGpioSetUser() failed\n");
    // The lines are freed although giving back the chip fails.
    EXPECT_EQ(_fake.frees().size(), 3u);
    // The chip stayed open; the next reference takes it over and the last one closes it.
    GpioInit::addRef();
    // The injected failure is used up by now, so this release goes through and closes the chip.
    GpioInit::release();
    EXPECT_EQ(_fake.openHandles(4), 0);
}

TEST_F(LedControllerTest, WithoutTheChipTheSourcesRunWithNoDriver) {
    // Allowed because no handle is open; the controller's attempt to open the chip then gets
    // -ENOENT.
    _fake.removeChip(4);
    testing::internal::CaptureStderr();
    LedController controller(LedThreads::None);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GpioInit::addRef(): lgGpiochipOpen() failed\n");
    EXPECT_EQ(controller.getDriver(), nullptr);
    EXPECT_EQ(controller.getDriverError(), "GpioInit::addRef(): lgGpiochipOpen() failed");
    EXPECT_TRUE(_fake.claims().empty());
    controller.getOperationalState()->setNextSequence(&LedSequenceStorage::tracking6DoF);
    EXPECT_EQ(controller.step(tick), lit6DoF);
    // Nothing is checked afterwards: the call just has to return without a driver to pass the
    // colour to.
    controller.setColorUnsafe({1, 2, 3});
}

TEST_F(LedControllerTest, AFailedGreenClaimGivesBackRedAndTheChip) {
    // Red is claimed before green, so one line is already held when the constructor fails, and
    // blue is never reached.
    _fake.failCall(FakeGpio::Call::ClaimOutput, -EBUSY, greenLine);
    testing::internal::CaptureStderr();
    LedController controller(LedThreads::None);
    // Ends the capture and drops the text; the error is checked through getDriverError() instead.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(controller.getDriver(), nullptr);
    EXPECT_EQ(controller.getDriverError(), "LedGpioDriver::LedGpioDriver(): failed to set green pin to output mode");
    EXPECT_EQ(_fake.frees(), (std::vector<FakeGpio::LineCall>{{4, red, 0}}));
    EXPECT_FALSE(_fake.claimed(4, red));
    EXPECT_EQ(_fake.openHandles(4), 0);
}

TEST_F(LedControllerTest, ThreadsShowTheStateSetFromAnotherThread) {
    // Without LedThreads::None the controller runs its own threads, so no step() or refresh() is
    // called here.
    LedController controller;
    std::thread setter([&controller] {
        for (int i = 0; i < 200; ++i) {
            controller.getOperationalState()->setNextSequence(i % 2 == 0 ? &LedSequenceStorage::tracking6DoF
                                                                         : &LedSequenceStorage::noZyl);
            // Real messages are queued only for i = 0, 50, 100 and 150. The other calls pass a
            // null pointer, which the queue has to accept.
            controller.getMessageState()->addSequenceToQueue(i % 50 == 0 ? &LedSequenceStorage::newSettingsAccepted
                                                                         : nullptr);
            std::this_thread::yield();
        }
    });
    setter.join();
    // The driver thread writes the lines on its own; wait for it, with a bound for a broken build.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (_fake.pwms().empty() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(milliseconds{5});
    // Which colours were written depends on timing, so the test asks only that something reached
    // the lines.
    EXPECT_FALSE(_fake.pwms().empty());
}

}  // namespace

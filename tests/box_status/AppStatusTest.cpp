/*
 * Checks what AppStatus reports as JSON and how it drives the LED. Each test builds an AppStatus
 * over an LedController and a list of interfaces, feeds it states, records or statistics, then
 * compares the exact JSON text or the colour of the next LED step. Most tests use a controller
 * without threads and advance it by hand, which makes the colours repeatable; the last one runs
 * the real threads against a writer. Building an AppStatus prints to stdout, so the tests capture
 * that output around the constructor.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "FakeGpio.h"
#include "led/LedController.h"
#include "led/LedSequenceStorage.h"
#include "status/AppStatus.h"

namespace {

using KxTest::FakeGpio;
using Utils::InterfaceAddress;

// Time passes for a controller without threads only through step, so ten steps of this length
// stand for half a second of a pattern.
constexpr std::chrono::milliseconds ledTick{50};

std::vector<InterfaceAddress> noInterfaces() {
    return {};
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so the name stays
// terminated even when it is cut to fit.
std::string hostLine() {
    char name[64] = {};
    EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
    return std::string(name) + ".local\n";
}

class AppStatusTest : public ::testing::Test {
protected:
    // The members below are already built when this body runs, so the chip is added after the
    // controller has been constructed.
    AppStatusTest() {
        _fake.reset();
        _fake.addChip(4, 32);
    }
    // _led still exists at this point, as members are destroyed only with the fixture.
    void TearDown() override { _fake.reset(); }

    // What the board prints when built over the given interfaces.
    static std::string startLines(const std::vector<InterfaceAddress>& interfaces) {
        // A separate controller keeps these short-lived status objects away from the fixture's
        // one. Capturing has to begin before the AppStatus is constructed, because the constructor
        // does the printing.
        LedController led(LedThreads::None);
        testing::internal::CaptureStdout();
        AppStatus status(led, [&interfaces] { return interfaces; });
        return testing::internal::GetCapturedStdout();
    }

    // Declared before _led so that the fake is installed by the time the controller is
    // constructed; members are initialised in the order of their declaration.
    FakeGpio& _fake = FakeGpio::install();
    LedController _led{LedThreads::None};
};

TEST_F(AppStatusTest, InitialTextsBeforeThePipelineReports) {
    testing::internal::CaptureStdout();
    const AppStatus status(_led, noInterfaces);
    testing::internal::GetCapturedStdout();
    // The whole text is compared, so the alphabetical order of the keys and the form 0.0 for zero
    // are part of what is checked.
    EXPECT_EQ(status.getTrackingDataJson(),
              R"({"cameraId":0,"cameraPanAngle":0.0,"cameraRollAngle":0.0,"cameraTiltAngle":0.0,)"
              R"("cameraXPosition":0.0,"cameraYPosition":0.0,"cameraZPosition":0.0,"trackingState":"Initializing"})");
    EXPECT_EQ(status.getTrackingStatisticsJson(),
              R"({"angleStandardDeviationMagnitudeByMean":0.0,"lastLocalAngularVelocityMagnitude":0.0,)"
              R"("lastVelocityMagnitude":0.0,"maxLocalAngularVelocityMagnitude":0.0,"maxVelocityMagnitude":0.0,)"
              R"("positionStandardDeviationMagnitude":0.0})");
    EXPECT_EQ(AppStatistics::toJson(status.getStatistics()).dump(),
              R"({"averageFrequency":0.0,"genlocked":"Off","maxFrequency":0.0,"minFrequency":0.0})");
    EXPECT_EQ(status.getState(), AppState::Initializing);
    // The LED shows nothing until the first state.
    EXPECT_FALSE(_led.getOperationalState()->hasData());
}

TEST_F(AppStatusTest, StatesDriveTheOperationalPattern) {
    testing::internal::CaptureStdout();
    AppStatus status(_led, noInterfaces);
    testing::internal::GetCapturedStdout();
    const LedColor lit{0, 128, 0};

    status.setState(AppState::Tracking6Dof);
    EXPECT_EQ(_led.step(ledTick), lit);
    // With the step above this makes ten, and the eleventh must have left the first colour. Only
    // then does seeing it again below prove a restart.
    for (int i = 0; i < 9; ++i) _led.step(ledTick);
    EXPECT_NE(_led.step(ledTick), lit);
    // The same state again restarts the pattern, each time.
    status.setState(AppState::Tracking6Dof);
    EXPECT_EQ(_led.step(ledTick), lit);
    EXPECT_NE(_led.step(ledTick), lit);
    status.setState(AppState::Tracking6Dof);
    EXPECT_EQ(_led.step(ledTick), lit);

    // An unknown state is stored and shown as such; the LED goes on with its pattern.
    const LedColor next = _led.step(ledTick);
    // No named state is expected for 7. A restart would bring back green 128, so a step darker
    // than the previous one shows that the old pattern went on.
    status.setState(static_cast<AppState>(7));
    EXPECT_EQ(static_cast<int>(status.getState()), 7);
    EXPECT_NE(status.getTrackingDataJson().find(R"("trackingState":"Unknown")"), std::string::npos);
    EXPECT_LT(_led.step(ledTick).green, next.green) << "the breath fades on instead of restarting";

    status.setState(AppState::ZylDisconnected);
    EXPECT_EQ(_led.step(ledTick), (LedColor{128, 0, 0}));
}

TEST_F(AppStatusTest, RecordAndStatisticsLandInTheirKeys) {
    testing::internal::CaptureStdout();
    AppStatus status(_led, noInterfaces);
    testing::internal::GetCapturedStdout();
    // Zoom, focus and spare are filled in but do not appear in the JSON. The state is set
    // separately and merged into the same text.
    Kestrovanix::FreeDProtocol::FreeD_D1 record;
    record.cameraId = 7;
    record.pan = 1.5f;
    record.tilt = 2.5f;
    record.roll = -3.5f;
    record.x = 1000.25f;
    record.y = 2000.5f;
    record.z = -500.75f;
    record.zoom = 11;
    record.focus = 12;
    record.spare = {1, 2};
    status.setTrackingData(record);
    status.setState(AppState::Tracking3Dof);
    EXPECT_EQ(status.getTrackingDataJson(),
              R"({"cameraId":7,"cameraPanAngle":1.5,"cameraRollAngle":-3.5,"cameraTiltAngle":2.5,)"
              R"("cameraXPosition":1000.25,"cameraYPosition":2000.5,"cameraZPosition":-500.75,)"
              R"("trackingState":"Tracking 3 DoF"})");

    // The order here is not that of the keys: position deviation, angle deviation, last and
    // maximum angular velocity, last and maximum velocity. 0.1f is printed as 0.10000000149011612
    // because the float is widened to a double first.
    status.setTrackingStatistics({1, 2, 3, 4, 5, 0.1f});
    EXPECT_EQ(status.getTrackingStatisticsJson(),
              R"({"angleStandardDeviationMagnitudeByMean":2.0,"lastLocalAngularVelocityMagnitude":3.0,)"
              R"("lastVelocityMagnitude":5.0,"maxLocalAngularVelocityMagnitude":4.0,)"
              R"("maxVelocityMagnitude":0.10000000149011612,"positionStandardDeviationMagnitude":1.0})");
}

TEST_F(AppStatusTest, StatisticsRenderGenlockTextsAndNonFiniteAsNull) {
    testing::internal::CaptureStdout();
    AppStatus status(_led, noInterfaces);
    testing::internal::GetCapturedStdout();
    // The arguments are minimum, average and maximum. JSON has no infinity, so the minimum comes
    // out as null.
    status.setDataFrequencyStats(std::numeric_limits<float>::infinity(), 0.1f, 2.0f);
    const struct {
        int genlock;
        const char* text;
    } cases[] = {{0, "Off"}, {1, "On"}, {2, "No signal"}, {3, ""}};
    for (const auto& c : cases) {
        // The value 3 matches none of the texts and gives an empty string.
        status.setGenlockState(static_cast<GenlockState>(c.genlock));
        EXPECT_EQ(AppStatistics::toJson(status.getStatistics()).dump(),
                  std::string(R"({"averageFrequency":0.10000000149011612,"genlocked":")") + c.text +
                      R"(","maxFrequency":2.0,"minFrequency":null})");
    }
}

TEST_F(AppStatusTest, SubsystemStatusesFeedTheLedErrorSource) {
    testing::internal::CaptureStdout();
    AppStatus status(_led, noInterfaces);
    testing::internal::GetCapturedStdout();
    // The statuses keep a pointer to the controller they were given, so it has to outlive the
    // AppStatus.
    EXPECT_EQ(status.settingsStatus->ledController, &_led);
    EXPECT_EQ(status.gpioStatus->ledController, &_led);
    EXPECT_FALSE(_led.getErrorState()->hasData());
    status.networkStatus->setBit(2, true);
    EXPECT_TRUE(_led.getErrorState()->hasData());
    // Settings healthy (green) comes first, then the tracking and network blinks.
    EXPECT_EQ(_led.step(ledTick), (LedColor{0, 255, 0}));
}

TEST_F(AppStatusTest, StartLinesNameTheAddressAndTheHost) {
    const std::string host = hostLine();
    // eth0 wins over end0 even when listed later, and the first of its two addresses is taken.
    EXPECT_EQ(startLines({{"lo", "127.0.0.1"}, {"end0", "192.168.1.5"}, {"eth0", "10.1.2.3"}, {"eth0", "10.1.2.4"}}),
              "10.1.2.3\n" + host);
    EXPECT_EQ(startLines({{"lo", "127.0.0.1"}, {"end0", "192.168.1.5"}}), "192.168.1.5\n" + host);
    // Neither lo nor wlan0 is used as a fallback; the address line then reads NULL.
    EXPECT_EQ(startLines({{"lo", "127.0.0.1"}, {"wlan0", "10.0.0.9"}}), "NULL\n" + host);
}

TEST(InterfaceAddressesTest, TheHostsOwnListHasTheLoopbackAddress) {
    bool loopback = false;
    // This asks the real machine, unlike the injected lists above, and the or keeps an earlier
    // match.
    for (const InterfaceAddress& address : Utils::listInterfaceAddresses())
        loopback = loopback || address.ipv4 == "127.0.0.1";
    EXPECT_TRUE(loopback);
}

TEST_F(AppStatusTest, StatesSetWhileTheLedThreadsRun) {
    // This local controller hides nothing of the fixture's _led; it is declared before status so
    // that it is destroyed after it.
    LedController led;
    testing::internal::CaptureStdout();
    AppStatus status(led, noInterfaces);
    testing::internal::GetCapturedStdout();
    std::thread writer([&status] {
        for (int i = 0; i < 300; ++i) {
            status.setState(i % 2 == 0 ? AppState::Tracking6Dof : AppState::ZylDisconnected);
            // Bits repeat every 8 rounds and the condition every 3, so within 24 rounds each of
            // the eight bits is both set and cleared.
            status.trackingStatus->setBit(static_cast<unsigned long>(i % 8), i % 3 == 0);
            std::this_thread::yield();
        }
    });
    while (status.getState() == AppState::Initializing) std::this_thread::yield();
    // The wait above ends with the writer's first state, so this read can overlap its later
    // writes. A fatal assertion would return here with the thread still joinable, which terminates
    // the program.
    EXPECT_NE(status.getTrackingDataJson().find("trackingState"), std::string::npos);
    // The writer uses status by reference and must finish before status goes out of scope.
    writer.join();
}

}  // namespace

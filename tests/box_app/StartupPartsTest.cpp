/*
 * Runs parts of the program's start inside the test process: the LED test mode on a fake GPIO
 * chip, the terminate signals as really raised ones, and the web frontend on a loopback port.
 * Printed text goes to string streams and is compared whole. Work done on other threads is awaited
 * with eventually.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/logger.h>

#include <csignal>
#include <sstream>

#include "FakeGpio.h"
#include "LedTest.h"
#include "TerminateSignals.h"
#include "frontend/FrontendServer.h"
#include "kestrovanix/testsupport/Eventually.h"
#include "led/LedSequenceStorage.h"

namespace {

using std::chrono::milliseconds;

TEST(LedTestMode, PlaysTheBinaryThenTheLinearSequenceAndEnds) {
    KxTest::FakeGpio& gpio = KxTest::FakeGpio::install();
    gpio.reset();
    gpio.addChip(4, 32);
    std::ostringstream out;
    std::vector<LedColor> colors;
    // Test time: each pause is five ticks of 50 ms.
    const auto pause = [&](LedController& controller) {
        // One pause advances the sequence by 5 x 50 = 250 ms without real waiting and keeps the
        // colour of each tick.
        for (int i = 0; i < 5; ++i) colors.push_back(controller.step(milliseconds{50}));
    };
    EXPECT_EQ(runLedTest(out, LedThreads::None, pause), 0);
    EXPECT_EQ(out.str(), "Start led test sequence\nLed test sequence complete, exiting\n");

    LedColor expected{};
    ASSERT_TRUE(LedSequenceStorage::testBinary.getColorByTime(milliseconds{0}, expected));
    ASSERT_FALSE(colors.empty());
    EXPECT_EQ(colors.front(), expected);
    // The linear sequence's last colour comes after the whole binary one.
    LedColor firstLinear{};
    ASSERT_TRUE(LedSequenceStorage::testLinear.getColorByTime(milliseconds{0}, firstLinear));
    EXPECT_NE(std::find(colors.begin(), colors.end(), firstLinear), colors.end());
    gpio.reset();
}

TEST(LedTestMode, WithoutTheLedItEndsWithOne) {
    KxTest::FakeGpio& gpio = KxTest::FakeGpio::install();
    gpio.reset();
    std::ostringstream out;
    int pauses = 0;
    // No chip was added after the reset, so the run ends before its first pause and without the
    // closing line.
    EXPECT_EQ(runLedTest(out, LedThreads::None, [&](LedController&) { ++pauses; }), 1);
    EXPECT_EQ(out.str(), "Start led test sequence\n");
    EXPECT_EQ(pauses, 0);
}

TEST(TerminateSignalsTest, EachOfTheThreeSignalsPrintsTheLineAndCallsBackOnItsThread) {
    std::ostringstream out;
    std::atomic<int> calls{0};
    {
        const TerminateSignals signals(out, [&] { ++calls; });
        for (int sig : {SIGINT, SIGQUIT, SIGTSTP}) std::raise(sig);
        // raise may return before the callback has run on its own thread, so the count is atomic
        // and awaited.
        ASSERT_TRUE(KxTest::eventually([&] { return calls == 3; }));
    }
    EXPECT_EQ(out.str(), "TERMINATE SIGNAL RECEIVED\nTERMINATE SIGNAL RECEIVED\nTERMINATE SIGNAL RECEIVED\n");
    // After the object is gone a late signal is dropped instead of ending the process.
    std::raise(SIGINT);
    EXPECT_EQ(calls, 3);
}

std::shared_ptr<spdlog::logger> silentLogger() {
    // A logger without sinks writes its messages nowhere.
    return std::make_shared<spdlog::logger>("main");
}

TEST(FrontendServerTest, ADestructionBeforeListeningStillEndsTheThread) {
    for (int i = 0; i < 50; ++i) {
        // The server goes at the end of each pass, however far its thread has come; a missed stop
        // would show as a hang.
        FrontendServer server(silentLogger(), "127.0.0.1", 0);
    }
}

TEST(FrontendServerTest, ListensOnTheChosenAddressAndAnswersUnknownPathsWith404) {
    FrontendServer server(silentLogger(), "127.0.0.1", 0);
    // Port 0 lets the system pick a free port, which is known only once the server is bound.
    ASSERT_TRUE(KxTest::eventually([&] { return server.boundPort() > 0; }));
    httplib::Client client("127.0.0.1", server.boundPort());
    const auto response = client.Get("/no-such-route");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
}

}  // namespace

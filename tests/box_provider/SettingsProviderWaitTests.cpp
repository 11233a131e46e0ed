// The run loop's waits: for settings, for an update after a given point, and their cancellation.

#include "ProviderFixture.h"
#include "kestrovanix/testsupport/Eventually.h"
#include "kestrovanix/testsupport/Threads.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using KxTest::ProviderTest;

std::string textWithPort(int port) {
    return Settings::toJsonString(KxTest::sampleSettings(port), -1);
}

TEST_F(ProviderTest, WaitForSettingsReturnsAtOnceOnceSettingsAreHeld) {
    EXPECT_TRUE(start().waitForSettings());
}

// An update accepted between reading the generation and waiting is not lost.
TEST_F(ProviderTest, AnUpdateAfterTheCapturedGenerationEndsTheWaitAtOnce) {
    SettingsProvider& provider = start();
    const std::uint64_t beforeRun = provider.getSettingsGeneration();
    ASSERT_TRUE(provider.updateSettingsFile(textWithPort(1)));
    EXPECT_TRUE(provider.waitForNewSettings(beforeRun));
    // Posting it again is no change and cannot be what ends the wait.
    EXPECT_FALSE(provider.updateSettingsFile(textWithPort(1)));
}

TEST_F(ProviderTest, TheWaitWithoutArgumentEndsOnlyAtTheNextUpdate) {
    SettingsProvider& provider = start();
    ASSERT_TRUE(provider.updateSettingsFile(textWithPort(1)));
    std::atomic<bool> returned{false};
    std::atomic<std::uint64_t> generationSeen{0};
    std::thread waiter([&] {
        EXPECT_TRUE(provider.waitForNewSettings());
        generationSeen = provider.getSettingsGeneration();
        returned = true;
    });
    // The update before the call does not end it: once the waiter waits (or has returned), a
    // wrong early return would show.
    ASSERT_TRUE(KxTest::othersSettle());
    EXPECT_FALSE(returned);
    int port = 2;
    // The waiter may not have begun to wait yet: post until it has seen one.
    EXPECT_TRUE(KxTest::eventually([&] {
        EXPECT_TRUE(provider.updateSettingsFile(textWithPort(port++)));
        return returned.load();
    }));
    waiter.join();
    EXPECT_GE(generationSeen, 2u);
}

TEST_F(ProviderTest, CancelEndsBothWaitsAndLaterOnes) {
    SettingsProvider& provider = start();
    auto plain = std::async(std::launch::async, [&] { return provider.waitForNewSettings(); });
    auto since =
        std::async(std::launch::async, [&] { return provider.waitForNewSettings(provider.getSettingsGeneration()); });
    provider.cancelWaits();
    EXPECT_FALSE(plain.get());
    EXPECT_FALSE(since.get());
    EXPECT_FALSE(provider.waitForNewSettings());
}

}  // namespace

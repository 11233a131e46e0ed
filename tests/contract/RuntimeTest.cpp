/*
 * Tests the runtime helpers: a bounded queue between threads, a lock that can nest, and debugger
 * detection from a status file. The queue tests cover refusal when full, waking a blocked receiver
 * and takes that give up.
 */
#include <kestrovanix/contract/Runtime.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Kestrovanix;

namespace {

TEST(QueueTest, CapacityOneRefusesTheSecondSendUntilReceived) {
    Threading::Queue<bool> queue(1);
    EXPECT_TRUE(queue.send(true));
    // The refused value is dropped, not held back; the next receive still gives the first one.
    EXPECT_FALSE(queue.send(false));
    EXPECT_TRUE(queue.receive());
    EXPECT_TRUE(queue.send(false));
    EXPECT_FALSE(queue.receive());
}

TEST(QueueTest, ReceiveWakesOnSend) {
    Threading::Queue<int> queue(4);
    // The send may run before or after receive starts to wait, and both orders must give 7.
    std::thread sender([&] { queue.send(7); });
    EXPECT_EQ(queue.receive(), 7);
    sender.join();
}

TEST(QueueTest, BoundedAndNonBlockingTakes) {
    Threading::Queue<int> queue(2);
    EXPECT_FALSE(queue.tryReceive());
    EXPECT_FALSE(queue.receiveFor(std::chrono::milliseconds(1)));
    queue.send(1);
    queue.send(2);
    // Values leave in the order sent, so 1 comes out and clear then discards the 2.
    EXPECT_EQ(queue.tryReceive(), 1);
    queue.clear();
    EXPECT_FALSE(queue.tryReceive());
    std::thread sender([&] { queue.send(3); });
    // The 30 seconds are only an upper limit; the send ends the wait early.
    EXPECT_EQ(queue.receiveFor(std::chrono::seconds(30)), 3);
    sender.join();
}

TEST(CriticalSectionLockTest, NestsOnOneThread) {
    Threading::CriticalSectionLock outer;
    // With a lock that one thread can't take twice, this line would never return.
    Threading::CriticalSectionLock inner;
    SUCCEED();
}

// The directory iterator's own descriptor is counted too, but equally in each call, so comparisons
// hold.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(DebuggerTest, ReadsTracerPid) {
    auto dir = std::filesystem::temp_directory_path() / ("kx-debugger-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* content;
        bool attached;
    } cases[] = {
        {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false},
        {"Name:\tx\nTracerPid:\t4711\nUid:\t0\n", true},
        {"TracerPid:   12", true},
        {"Name:\tx\n", false},
        {"", false},
    };
    const size_t descriptors = openDescriptors();
    for (const auto& c : cases) {
        auto path = dir / "status";
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before it's read.
        std::ofstream(path) << c.content;
        EXPECT_EQ(Debug::Debugger::isAttached(path.c_str()), c.attached) << c.content;
    }
    EXPECT_FALSE(Debug::Debugger::isAttached((dir / "missing").c_str()));
    // Every call above must have closed its file, or the count would have grown.
    EXPECT_EQ(openDescriptors(), descriptors);
    // Holds only when the test itself isn't run under a debugger.
    EXPECT_FALSE(Debug::Debugger::isAttached());
    std::filesystem::remove_all(dir);
}

}  // namespace

// The front end's memory trim on a thread of its own: only when wanted, at most once a period, and
// never on the thread that freed the memory. A stand-in trim counts the calls.

#include "frontend/MemoryTrimmer.h"
#include "kestrovanix/testsupport/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Trims {
public:
    MemoryTrimmer::Trim counter() {
        return [this] {
            const std::lock_guard lock(_mutex);
            _threads.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::thread::id> threads() {
        const std::lock_guard lock(_mutex);
        return _threads;
    }
    bool awaitCount(std::size_t count) {
        return KxTest::eventually([&] { return threads().size() >= count; });
    }

private:
    std::mutex _mutex;
    std::vector<std::thread::id> _threads;
};

TEST(MemoryTrimmer, TrimsOnItsOwnThreadOnceForTheWantsOfAPeriodAndEndsWithoutWaitingForTheNext) {
    Trims trims;
    {
        MemoryTrimmer trimmer(1h, trims.counter());
        trimmer.want();
        ASSERT_TRUE(trims.awaitCount(1));
        trimmer.want();
        trimmer.want();
    }
    const std::vector<std::thread::id> threads = trims.threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(MemoryTrimmer, TrimsOnlyWhenWantedAndAgainForWhatIsFreedAfterTheLastTrim) {
    Trims trims;
    { MemoryTrimmer unwanted(0ms, trims.counter()); }
    EXPECT_TRUE(trims.threads().empty());
    MemoryTrimmer trimmer(0ms, trims.counter());
    trimmer.want();
    ASSERT_TRUE(trims.awaitCount(1));
    trimmer.want();
    EXPECT_TRUE(trims.awaitCount(2));
}

}  // namespace

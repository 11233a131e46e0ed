// Whether a client took any of its answers since a mark, while the server writes more meanwhile:
// a refilled send buffer must hide no take, and more written must not pass for one.

#include "frontend/UnsentBytes.h"

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/LoopbackPair.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Takes that many bytes, as they come.
void take(int client, std::size_t bytes) {
    char buffer[4096];
    while (bytes > 0) {
        pollfd polled{client, POLLIN, 0};
        if (::poll(&polled, 1, 1000) <= 0) return;
        const ssize_t got = ::recv(client, buffer, std::min(sizeof buffer, bytes), 0);
        if (got <= 0) return;
        bytes -= static_cast<std::size_t>(got);
    }
}

TEST(UnsentBytes, ATakeCountsThoughMoreWasWrittenSinceTheMark) {
    const struct {
        const char* name;
        std::size_t taken;
        bool takenSince;
    } cases[] = {
        {"a client that takes nothing", 0, false},
        {"a client that takes a little, its buffer filled again", 16 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KxTest::LoopbackPair pair;
        ASSERT_TRUE(pair.connected());
        ASSERT_GT(pair.fillServer(), 0u);
        const std::uint64_t mark = UnsentBytes::mark(pair.server());
        take(pair.client(), c.taken);
        // Whatever room the client made, and the kernel's growing of the buffer, filled again.
        std::this_thread::sleep_for(100ms);
        pair.fillServer();
        EXPECT_GT(UnsentBytes::of(pair.server()), 0u);
        const auto taken = [&] { return UnsentBytes::takenSince(pair.server(), mark); };
        if (c.takenSince) {
            EXPECT_TRUE(KxTest::eventually(taken));
        } else {
            EXPECT_FALSE(taken());
        }
    }
}

TEST(UnsentBytes, AClientWithNothingLeftToTakeHasTakenIt) {
    const KxTest::LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    const std::size_t written = pair.fillServer();
    const std::uint64_t mark = UnsentBytes::mark(pair.server());
    take(pair.client(), written);
    EXPECT_TRUE(KxTest::eventually([&] { return UnsentBytes::of(pair.server()) == 0; }, 5s));
    EXPECT_TRUE(UnsentBytes::takenSince(pair.server(), mark));
}

}  // namespace

// Whether a client took any of its answers since a mark, while the server writes more meanwhile:
// a refilled send buffer must hide no take, and more written must not pass for one; a client that
// reads at full speed behind a slow link, its window wide open, is seen taking.

#include "frontend/UnsentBytes.h"

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/LoopbackPair.h>
#include <kestrovanix/testsupport/PacedLink.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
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

// Looks as a download's worker does, every 250 ms, its mark kept until a take passes it: the
// longest run of looks that saw no take.
int longestUntaken(int server, int looks) {
    std::uint64_t mark = UnsentBytes::mark(server);
    int run = 0;
    int longest = 0;
    for (int i = 0; i < looks; ++i) {
        std::this_thread::sleep_for(250ms);
        const UnsentBytes::Look look = UnsentBytes::look(server);
        if (UnsentBytes::takenSince(look, mark)) {
            mark = look.edge;
            run = 0;
        } else {
            longest = std::max(longest, ++run);
        }
    }
    return longest;
}

// Behind a link of about 2 MB/s, the server writing all the while, with the kernel's own buffers.
TEST(UnsentBytes, AClientThatReadsBehindASlowLinkIsSeenTakingAndOneThatDoesNotIsNot) {
    const struct {
        const char* name;
        bool reads;
        int looks;
        int longestUntaken;  // at most
    } cases[] = {
        // A client that reads at once keeps its window open wider than the link carries in a look.
        {"a client that reads at full speed: seen at least once a second", true, 16, 3},
        {"a client that reads nothing, once its window stopped growing: never seen", false, 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KxTest::LoopbackPair pair(KxTest::LoopbackPair::kKernelBuffers);
        ASSERT_TRUE(pair.connected());
        ASSERT_TRUE(KxTest::pace(pair.server(), 2'000'000));
        std::atomic<bool> done{false};
        std::thread writer([&] {
            while (!done) {
                pollfd polled{pair.server(), POLLOUT, 0};
                if (::poll(&polled, 1, 50) > 0) pair.fillServer();
            }
        });
        std::thread reader([&] {
            char buffer[64 * 1024];
            while (c.reads && !done) {
                pollfd polled{pair.client(), POLLIN, 0};
                if (::poll(&polled, 1, 50) > 0) ::recv(pair.client(), buffer, sizeof buffer, MSG_DONTWAIT);
            }
        });
        if (!c.reads) {
            // Its kernel takes bytes until the buffer is full: only then does the edge stay put.
            EXPECT_TRUE(KxTest::eventually([&] {
                const std::uint64_t before = UnsentBytes::mark(pair.server());
                std::this_thread::sleep_for(500ms);
                return UnsentBytes::mark(pair.server()) == before;
            }));
        }
        const int longest = longestUntaken(pair.server(), c.looks);
        EXPECT_GT(UnsentBytes::of(pair.server()), 0u);
        done = true;
        writer.join();
        reader.join();
        if (c.reads) {
            EXPECT_LE(longest, c.longestUntaken);
        } else {
            EXPECT_EQ(longest, c.longestUntaken);
        }
    }
}

}  // namespace

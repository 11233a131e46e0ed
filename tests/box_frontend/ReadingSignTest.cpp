// Whether a client reads, by what the server's socket says of its window at each look: the sequences
// are those measured on loopback and behind a one-way delay (bench/box_frontend/WindowEdgeProbe.cpp).
// A kernel that grows its window as segments come, or acknowledges the last a round trip and a
// delayed acknowledgement after the write, gives no sign; an application that frees room does.

#include "frontend/ReadingSign.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// A look by what the client acknowledged, the window it offers, the segments in flight and what the
// server's socket holds unsent.
UnsentBytes::Look look(std::uint64_t acked, std::size_t window, std::size_t inFlight, std::size_t unsent) {
    return {.unsent = unsent, .edge = acked + window, .window = window, .inFlight = inFlight, .gone = false};
}

// The signs counted from the look at which the count begins on; the first look is the accept's. A
// download's worker begins the count at its start; the server at a hand-back, after it looked for a sign
// there.
std::size_t signsOf(const std::vector<UnsentBytes::Look>& looks, std::size_t countFrom, bool atHandBack) {
    ReadingSign sign;
    sign.restart(looks.front());
    for (std::size_t i = 1; i < looks.size(); ++i) {
        if (i == countFrom && atHandBack) {
            sign.seen(looks[i]);
            sign.restartAfterSeen(looks[i]);
        } else if (i == countFrom) {
            sign.restart(looks[i]);
        } else if (i > countFrom) {
            const std::size_t before = sign.count();
            const bool seen = sign.seen(looks[i]);
            EXPECT_EQ(seen, sign.count() > before) << i;
        }
    }
    return sign.count();
}

TEST(ReadingSign, OnlyAClientsApplicationGivesASign) {
    const struct {
        const char* name;
        std::vector<UnsentBytes::Look> looks;
        std::size_t countFrom;  // the hand-back's look, or a download's start
        std::size_t signs;      // counted at the end
    } cases[] = {
        // 40 KiB written; acknowledged 16,060, then 28,960 as the write returned and 30,408 48 ms
        // later, on a delayed acknowledgement.
        {"a 16 KiB buffer that reads nothing, at MTU 1500",
         {look(0, 16060, 0, 0), look(14480, 14480, 10, 26480), look(28960, 1448, 1, 12000), look(30408, 0, 0, 10552),
          look(30408, 0, 0, 10552)},
         1,
         0},
        // Behind 50 ms one way its window grows after the hand-back, then stands shut.
        {"a 4 KiB buffer that reads nothing, 50 ms away",
         {look(0, 2920, 0, 0), look(0, 2920, 2, 40960), look(1448, 2920, 3, 39512), look(4368, 0, 0, 36592),
          look(4368, 0, 0, 36592)},
         1,
         0},
        {"the kernel's own buffers, read by nothing",
         {look(0, 65536, 0, 0), look(32768, 95232, 3, 3887104), look(128000, 0, 0, 3791872),
          look(128000, 0, 0, 3791872)},
         1,
         0},
        // Its window stood shut a second, then it reads all that comes, nine of its windows.
        {"a client that reads after its window stood shut",
         {look(0, 4096, 0, 0), look(4096, 0, 0, 36864), look(4096, 0, 0, 36864), look(40960, 4096, 0, 0)},
         1,
         2},
        {"a client that reads one window after its window stood shut",
         {look(0, 4096, 0, 0), look(4096, 0, 0, 36864), look(8192, 0, 0, 32768), look(8192, 0, 0, 32768)},
         1,
         1},
        {"1 KiB a second through a 4 KiB buffer",
         {look(0, 4096, 0, 0), look(2048, 2048, 1, 30720), look(4096, 0, 0, 28672), look(6144, 2048, 1, 26624),
          look(8192, 0, 0, 24576), look(12288, 2048, 1, 20480), look(14336, 0, 0, 18432)},
         1,
         2},
        // Its window never shuts and grows as it reads: 250 KB a second, looked at every 250 ms.
        {"a download read at full speed behind a slow link",
         {look(0, 65536, 0, 0), look(0, 65536, 0, 0), look(62500, 290000, 2, 5000000), look(125000, 580000, 2, 5000000),
          look(187500, 1100000, 2, 5000000), look(250000, 1160000, 2, 5000000), look(312500, 1160000, 2, 5000000),
          look(375000, 1160000, 2, 5000000), look(437500, 1160000, 2, 5000000), look(500000, 1160000, 2, 5000000),
          look(562500, 1160000, 2, 5000000), look(625000, 1160000, 2, 5000000)},
         1,
         2},
        // What the window grew to while the answer was written is not what the client's kernel takes by
        // itself: the count is weighed by the window it offered before.
        {"an answer read at full speed behind a slow link, its window grown as it was written",
         {look(0, 65536, 0, 0), look(360448, 476160, 2, 1700000), look(420000, 580000, 2, 1640000),
          look(650000, 700000, 2, 1400000)},
         1,
         1},
        // Looked at once as its worker hands it back: it read through its 4 KiB window many times.
        {"a download read at full speed through a small window, looked at only at its end",
         {look(0, 4096, 0, 0), look(0, 4096, 0, 0), look(2097152 - 32768, 4096, 0, 32768)},
         1,
         126},
        // A window seen shut while a segment is still in flight is no mark: the segment's
        // acknowledgement may grow it.
        {"a shut window with a segment in flight",
         {look(0, 2920, 0, 0), look(2920, 0, 1, 30000), look(4368, 1448, 1, 28552), look(5816, 0, 0, 27104)},
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signsOf(c.looks, c.countFrom, false), c.signs);
        EXPECT_EQ(signsOf(c.looks, c.countFrom, true), c.signs);
    }
}

// Whether a client took of an answer, since it began, more than its kernel takes alone: about twice
// the widest window it offered before, however the window grew as the answer came.
TEST(ReadingSign, AClientThatTookMoreThanItsKernelTakesAloneReadSomeOfIt) {
    constexpr std::size_t large = 4 * 1024 * 1024;
    const struct {
        const char* name;
        std::vector<UnsentBytes::Look> looks;  // the answer begins at the first
        bool tookPast;
    } cases[] = {
        {"a 16 KiB buffer that reads nothing, at MTU 1500",
         {look(0, 16060, 0, 0), look(14480, 14480, 10, 26480), look(28960, 1448, 1, 12000), look(30408, 0, 0, 10552)},
         false},
        {"the kernel's own buffers, read by nothing",
         {look(0, 65536, 0, 0), look(32768, 95232, 3, 3887104), look(128000, 0, 0, 3791872)},
         false},
        {"a 4 MiB buffer read at full speed to the last 10 MiB of a 12 MB answer, then slowly",
         {look(0, large, 0, 0), look(1500000, large, 2, 10000000), look(11618222, 0, 0, 380000)},
         true},
        {"nine quarters of its window", {look(0, large, 0, 0), look(9 * large / 4, 0, 0, 1000)}, false},
        {"a byte more", {look(0, large, 0, 0), look(9 * large / 4 + 1, 0, 0, 1000)}, true},
        {"its window grown as the answer came, read at full speed",
         {look(0, 65536, 0, 0), look(360448, 476160, 2, 1700000)},
         true},
        {"what it took before the answer began", {look(1000000, 65536, 0, 0), look(1100000, 65536, 0, 1000)}, false},
        {"no window seen before the answer", {look(0, 0, 0, 0), look(1000000, 65536, 0, 1000)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingSign sign;
        sign.answerBegins(c.looks.front());
        for (std::size_t i = 1; i < c.looks.size(); ++i) sign.seen(c.looks[i]);
        EXPECT_EQ(sign.tookPastKernel(), c.tookPast);
    }
    // Whatever it took of an earlier answer, a new one is weighed from its start.
    ReadingSign sign;
    sign.answerBegins(look(0, 4096, 0, 0));
    sign.seen(look(1000000, 4096, 0, 1000));
    ASSERT_TRUE(sign.tookPastKernel());
    sign.answerBegins(look(1000000, 4096, 0, 0));
    EXPECT_FALSE(sign.tookPastKernel());
}

}  // namespace

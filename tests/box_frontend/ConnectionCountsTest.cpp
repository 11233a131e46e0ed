// What each client address holds, as connections come and go however they go: a place counts until
// it is dropped, also once moved, and an address that holds none is no longer one of those counted.

#include "frontend/ConnectionCounts.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace {

// What the addresses of the places hold, and how many addresses hold any.
using Counts = std::pair<std::vector<std::size_t>, std::size_t>;

Counts countsOf(const ConnectionCounts& counts, const std::vector<const ConnectionCounts::Place*>& places) {
    std::vector<std::size_t> held(places.size());
    const std::size_t addresses = counts.countsOf(places, held);
    return {held, addresses};
}

TEST(ConnectionCounts, APlaceCountsForItsAddressUntilItGoes) {
    ConnectionCounts counts;
    std::optional<ConnectionCounts::Place> first = counts.enter("127.0.0.1");
    ConnectionCounts::Place second = counts.enter("127.0.0.1");
    ConnectionCounts::Place other = counts.enter("127.0.0.2");
    EXPECT_EQ(counts.total(), 3u);
    EXPECT_EQ(countsOf(counts, {&second, &other}), (Counts{{2, 1}, 2}));

    // Moved, it still counts once; the place it leaves counts for nothing.
    ConnectionCounts::Place moved = std::move(second);
    EXPECT_EQ(counts.total(), 3u);
    first.reset();
    EXPECT_EQ(countsOf(counts, {&moved, &other}), (Counts{{1, 1}, 2}));

    // Assigned over, the place it held goes, and its address with it.
    moved = std::move(other);
    EXPECT_EQ(counts.total(), 1u);
    EXPECT_EQ(countsOf(counts, {&moved}), (Counts{{1}, 1}));
}

}  // namespace

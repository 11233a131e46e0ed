// What each client address holds, as connections come and go however they go: a place counts until
// it is dropped, also once moved, and an address that holds none is no longer one of those counted.

#include "frontend/ConnectionCounts.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace {

TEST(ConnectionCounts, APlaceCountsForItsAddressUntilItGoes) {
    ConnectionCounts counts;
    std::optional<ConnectionCounts::Place> first = counts.enter("127.0.0.1");
    ConnectionCounts::Place second = counts.enter("127.0.0.1");
    ConnectionCounts::Place other = counts.enter("127.0.0.2");
    EXPECT_EQ(counts.total(), 3u);
    EXPECT_EQ(counts.byAddress(), (ConnectionCounts::Counts{{"127.0.0.1", 2}, {"127.0.0.2", 1}}));

    // Moved, it still counts once; the place it leaves counts for nothing.
    ConnectionCounts::Place moved = std::move(second);
    EXPECT_EQ(counts.total(), 3u);
    first.reset();
    EXPECT_EQ(counts.byAddress(), (ConnectionCounts::Counts{{"127.0.0.1", 1}, {"127.0.0.2", 1}}));

    // Assigned over, the place it held goes.
    moved = std::move(other);
    EXPECT_EQ(counts.total(), 1u);
    EXPECT_EQ(counts.byAddress(), (ConnectionCounts::Counts{{"127.0.0.2", 1}}));
}

}  // namespace

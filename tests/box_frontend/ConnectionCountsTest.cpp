// What each client address holds, as connections come and go however they go: a place counts until
// it is dropped, also once moved, and an address that holds none is no longer one of those counted,
// nor remembered as seen reading.

#include "frontend/ConnectionCounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace {

// What the addresses of the places hold, and how many addresses hold any.
using Counts = std::pair<std::vector<std::size_t>, std::size_t>;

std::vector<ConnectionCounts::Address> addressesOf(const ConnectionCounts& counts,
                                                   const std::vector<const ConnectionCounts::Place*>& places) {
    std::vector<ConnectionCounts::Address> of(places.size());
    counts.countsOf(places, of);
    return of;
}

Counts countsOf(const ConnectionCounts& counts, const std::vector<const ConnectionCounts::Place*>& places) {
    std::vector<ConnectionCounts::Address> of(places.size());
    const std::size_t addresses = counts.countsOf(places, of);
    std::vector<std::size_t> held;
    for (const ConnectionCounts::Address& address : of) held.push_back(address.connections);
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

TEST(ConnectionCounts, AnAddressIsSeenReadingByItsLatestReadWhileItHoldsAny) {
    using Clock = ConnectionCounts::Clock;
    const Clock::time_point at(std::chrono::seconds(100));
    ConnectionCounts counts;
    std::optional<ConnectionCounts::Place> first = counts.enter("127.0.0.1");
    std::optional<ConnectionCounts::Place> second = counts.enter("127.0.0.1");
    const ConnectionCounts::Place other = counts.enter("127.0.0.2");
    counts.sawReading(*first, at);
    // A read seen late, published by a worker after a later one, does not move it back.
    counts.sawReading(*second, at - std::chrono::seconds(1));
    std::vector<ConnectionCounts::Address> of = addressesOf(counts, {&*second, &other});
    EXPECT_EQ(of[0].readAt, at);
    EXPECT_EQ(of[1].readAt, Clock::time_point{});

    // A client seen reading once keeps it seen reading where it was seen so since the time given, and
    // makes one never seen so none.
    counts.sawReadingOnce(*first, at + std::chrono::seconds(5), at + std::chrono::seconds(1));
    counts.sawReadingOnce(other, at + std::chrono::seconds(5), Clock::time_point{});
    of = addressesOf(counts, {&*first, &other});
    EXPECT_EQ(of[0].readAt, at);
    EXPECT_EQ(of[1].readAt, Clock::time_point{});
    counts.sawReadingOnce(*first, at + std::chrono::seconds(5), at);
    EXPECT_EQ(addressesOf(counts, {&*first})[0].readAt, at + std::chrono::seconds(5));

    // Its connections all gone, a new one of the address starts unseen.
    first.reset();
    second.reset();
    const ConnectionCounts::Place again = counts.enter("127.0.0.1");
    EXPECT_EQ(addressesOf(counts, {&again})[0].readAt, Clock::time_point{});
}

}  // namespace

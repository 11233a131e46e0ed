// What each client address may hold of the workers, the queue and the slow routes, decided alone:
// shares, the turns the workers take over the addresses, the longest wait and counts that always
// come back to zero. Time points are given; nothing sleeps.

#include "frontend/BoundedHttpServer.h"
#include "frontend/RequestAdmission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// Apart from the other tests' names, which a unity build puts beside these.
namespace admission {

using namespace std::chrono_literals;
using Verdict = RequestAdmission::Verdict;
using Ticket = RequestAdmission::Ticket;
using Counts = RequestAdmission::Counts;

const RequestAdmission::Clock::time_point t0{};

// Ids tell the address by their hundreds: 100s are A's, 200s B's, 300s C's.
const std::string A = "10.0.0.1";
const std::string B = "10.0.0.2";
const std::string C = "10.0.0.3";

RequestAdmission::Limits smallLimits() {
    return {.waiting = 8,
            .admittedPerAddress = 5,
            .inHandPerAddress = 2,
            .slow = 3,
            .slowPerAddress = 2,
            .longestWait = 10s};
}

// The ids taken, in turn, until no request may be taken; the tickets stay held.
std::vector<RequestAdmission::Id> takeAll(RequestAdmission& admission, std::vector<Ticket>& held) {
    std::vector<RequestAdmission::Id> ids;
    while (std::optional<Ticket> ticket = admission.tryTake()) {
        ids.push_back(ticket->id());
        held.push_back(std::move(*ticket));
    }
    return ids;
}

TEST(RequestAdmission, OneAddressAtItsSharesLeavesTheOthersTheirs) {
    RequestAdmission admission(smallLimits());
    // A fills its share of the workers, then the rest of its share; its next is refused, B's is not.
    for (RequestAdmission::Id id : {101, 102, 103}) EXPECT_EQ(admission.enqueue(id, A, false, t0), Verdict::Queued);
    std::vector<Ticket> held;
    EXPECT_EQ(takeAll(admission, held), (std::vector<RequestAdmission::Id>{101, 102}));
    for (RequestAdmission::Id id : {104, 105}) EXPECT_EQ(admission.enqueue(id, A, false, t0), Verdict::Queued);
    EXPECT_EQ(admission.enqueue(106, A, false, t0), Verdict::Busy);
    EXPECT_EQ(admission.countsOf(A), (Counts{3, 2, 0, 1}));
    EXPECT_EQ(admission.enqueue(201, B, false, t0), Verdict::Queued);
    EXPECT_EQ(takeAll(admission, held), (std::vector<RequestAdmission::Id>{201}));

    // A's next is taken once one of its own is answered.
    held.erase(held.begin());
    EXPECT_EQ(takeAll(admission, held), (std::vector<RequestAdmission::Id>{103}));
    EXPECT_EQ(admission.countsOf(A), (Counts{2, 2, 0, 1}));
}

TEST(RequestAdmission, TheSharedQueueStaysTheBoundForAllAddressesTogether) {
    RequestAdmission admission(smallLimits());
    const struct {
        RequestAdmission::Id id;
        const std::string& address;
        Verdict verdict;
    } cases[] = {
        {101, A, Verdict::Queued}, {102, A, Verdict::Queued}, {103, A, Verdict::Queued},
        {104, A, Verdict::Queued}, {105, A, Verdict::Queued}, {106, A, Verdict::Busy},  // past A's share
        {201, B, Verdict::Queued}, {202, B, Verdict::Queued}, {301, C, Verdict::Queued},
        {302, C, Verdict::Busy},  // past the 8 of all together, within C's share
    };
    for (const auto& c : cases) EXPECT_EQ(admission.enqueue(c.id, c.address, false, t0), c.verdict) << c.id;
    EXPECT_EQ(admission.counts(), (Counts{8, 0, 0, 3}));
}

// The shares as the front end has them.
TEST(RequestAdmission, ABurstOfSixteenIsQueuedWhetherOrNotAWorkerTookAnyOfIt) {
    RequestAdmission admission(BoundedHttpServer::Limits{}.admission);
    for (RequestAdmission::Id id = 101; id <= 116; ++id)
        EXPECT_EQ(admission.enqueue(id, A, false, t0), Verdict::Queued);
    EXPECT_EQ(admission.enqueue(117, A, false, t0), Verdict::Busy);
    EXPECT_EQ(admission.countsOf(A), (Counts{16, 0, 0, 1}));

    // Taken, 8 of them are in hand and 8 wait; A still holds its 16 until one is answered.
    std::vector<Ticket> held;
    EXPECT_EQ(takeAll(admission, held).size(), 8u);
    EXPECT_EQ(admission.countsOf(A), (Counts{8, 8, 0, 1}));
    EXPECT_EQ(admission.enqueue(117, A, false, t0), Verdict::Busy);
    EXPECT_EQ(admission.enqueue(201, B, false, t0), Verdict::Queued);
    held.pop_back();
    EXPECT_EQ(admission.enqueue(117, A, false, t0), Verdict::Queued);
    EXPECT_EQ(admission.enqueue(118, A, false, t0), Verdict::Busy);
}

TEST(RequestAdmission, EightAddressesAtTheirFullShareFillTheSharedQueue) {
    RequestAdmission admission(BoundedHttpServer::Limits{}.admission);
    for (RequestAdmission::Id address = 1; address <= 8; ++address) {
        for (RequestAdmission::Id id = 0; id < 16; ++id) {
            EXPECT_EQ(admission.enqueue(100 * address + id, "10.0.1." + std::to_string(address), false, t0),
                      Verdict::Queued);
        }
    }
    EXPECT_EQ(admission.counts(), (Counts{128, 0, 0, 8}));
    EXPECT_EQ(admission.enqueue(901, "10.0.1.9", false, t0), Verdict::Busy);
    // Its share was not the bound: a place in the queue was.
    std::optional<Ticket> taken = admission.tryTake();
    EXPECT_EQ(admission.enqueue(901, "10.0.1.9", false, t0), Verdict::Queued);
}

TEST(RequestAdmission, WorkersTakeOneRequestOfEachWaitingAddressInTurnOldestFirst) {
    RequestAdmission::Limits limits = smallLimits();
    limits.inHandPerAddress = 8;
    limits.waiting = 64;
    limits.admittedPerAddress = 16;
    RequestAdmission admission(limits);
    for (RequestAdmission::Id id : {101, 102, 103, 104}) admission.enqueue(id, A, false, t0);
    for (RequestAdmission::Id id : {201, 202}) admission.enqueue(id, B, false, t0);
    std::vector<Ticket> held;
    std::vector<RequestAdmission::Id> taken;
    taken.push_back(admission.tryTake()->id());
    // C comes in after A's first went: it joins the turns behind B and behind A's next.
    admission.enqueue(301, C, false, t0);
    for (RequestAdmission::Id id : takeAll(admission, held)) taken.push_back(id);
    EXPECT_EQ(taken, (std::vector<RequestAdmission::Id>{101, 201, 102, 301, 202, 103, 104}));
}

TEST(RequestAdmission, AnAddressAtItsShareOfTheWorkersKeepsItsTurn) {
    RequestAdmission::Limits limits = smallLimits();
    limits.inHandPerAddress = 1;
    RequestAdmission admission(limits);
    admission.enqueue(101, A, false, t0);
    admission.enqueue(102, A, false, t0);
    admission.enqueue(201, B, false, t0);
    admission.enqueue(202, B, false, t0);
    std::vector<Ticket> held;
    EXPECT_EQ(takeAll(admission, held), (std::vector<RequestAdmission::Id>{101, 201}));
    held.clear();
    EXPECT_EQ(takeAll(admission, held), (std::vector<RequestAdmission::Id>{102, 202}));
}

TEST(RequestAdmission, SlowRoutesHaveASharePerAddressAndABoundInAll) {
    RequestAdmission admission(smallLimits());
    const struct {
        RequestAdmission::Id id;
        const std::string& address;
        bool slow;
        Verdict verdict;
    } cases[] = {
        {101, A, true, Verdict::Queued},   {102, A, true, Verdict::Queued},
        {103, A, true, Verdict::SlowBusy},                                     // A's 2 taken
        {104, A, false, Verdict::Queued},                                      // its other routes are not
        {201, B, true, Verdict::Queued},   {202, B, true, Verdict::SlowBusy},  // the 3 of all taken
        {301, C, true, Verdict::SlowBusy}, {302, C, false, Verdict::Queued},
    };
    for (const auto& c : cases) EXPECT_EQ(admission.enqueue(c.id, c.address, c.slow, t0), c.verdict) << c.id;
    EXPECT_EQ(admission.counts(), (Counts{5, 0, 3, 3}));

    // A slot is held from the queue through the worker's hands, and free again at the ticket's end.
    std::vector<Ticket> held;
    takeAll(admission, held);
    EXPECT_EQ(admission.counts(), (Counts{1, 4, 3, 3}));
    EXPECT_EQ(admission.enqueue(203, B, true, t0), Verdict::SlowBusy);
    held.clear();
    EXPECT_EQ(admission.enqueue(203, B, true, t0), Verdict::Queued);
    EXPECT_EQ(admission.enqueue(204, B, true, t0), Verdict::Queued);
}

TEST(RequestAdmission, ARequestThatWaitedTooLongLeavesTheQueueWithItsCounts) {
    RequestAdmission admission(smallLimits());
    admission.enqueue(101, A, true, t0);
    admission.enqueue(102, A, false, t0 + 3s);
    admission.enqueue(201, B, false, t0 + 1s);
    EXPECT_EQ(admission.expire(t0 + 10s - 1ms), std::vector<RequestAdmission::Id>{});
    EXPECT_EQ(admission.expire(t0 + 11s), (std::vector<RequestAdmission::Id>{101, 201}));
    EXPECT_EQ(admission.counts(), (Counts{1, 0, 0, 1}));
    EXPECT_EQ(admission.tryTake()->id(), 102u);
    EXPECT_EQ(admission.counts(), (Counts{0, 0, 0, 0}));
}

TEST(RequestAdmission, AStopDropsTheQueueAndEndsEveryWait) {
    RequestAdmission admission(smallLimits());
    admission.enqueue(101, A, true, t0);
    admission.enqueue(102, A, true, t0);
    std::optional<Ticket> inHand = admission.tryTake();
    admission.stop();
    EXPECT_FALSE(admission.take().has_value());
    EXPECT_EQ(admission.enqueue(201, B, false, t0), Verdict::Busy);
    EXPECT_EQ(admission.counts(), (Counts{0, 1, 1, 1}));
    inHand.reset();
    EXPECT_EQ(admission.counts(), Counts{});
}

// Every path a request takes gives back what it took: answered, refused, failed in its route, moved
// from hand to hand, expired or dropped at a stop.
TEST(RequestAdmission, CountsComeBackToZeroAfterManyMixedRequests) {
    RequestAdmission admission(smallLimits());
    std::mt19937 random(7);
    const std::string addresses[] = {A, B, C};
    std::vector<Ticket> held;
    auto now = t0;
    std::size_t refused = 0;
    for (RequestAdmission::Id id = 0; id < 1000; ++id) {
        now += 1s;
        const std::string& address = addresses[random() % 3];
        if (admission.enqueue(id, address, random() % 2 == 0, now) != Verdict::Queued) ++refused;
        switch (random() % 5) {
            case 0:
                takeAll(admission, held);
                break;
            case 1:
                if (!held.empty()) held.erase(held.begin() + static_cast<long>(random() % held.size()));
                break;
            case 2:
                try {
                    std::optional<Ticket> ticket = admission.tryTake();
                    throw std::runtime_error("the route failed");
                } catch (const std::runtime_error&) {
                }
                break;
            case 3:
                if (!held.empty()) {
                    Ticket moved = std::move(held.back());
                    held.back() = std::move(held.front());
                    held.front() = std::move(moved);
                }
                break;
            default:
                admission.expire(now);
        }
    }
    EXPECT_GT(refused, 0u);
    held.clear();
    admission.expire(now + 10s);
    EXPECT_EQ(admission.counts(), Counts{});
    // And with requests still waiting and in hand at a stop.
    admission.enqueue(2000, A, true, now);
    admission.enqueue(2001, A, true, now);
    std::optional<Ticket> inHand = admission.tryTake();
    admission.stop();
    inHand.reset();
    EXPECT_EQ(admission.counts(), Counts{});
}

}  // namespace admission
}  // namespace

// One running task shared by several cotasks: every packet reaches each of them in order, only
// the first one's packets go out, and a cotask that let go ends the fan-out after it.
#include "DumpTestObjects.h"

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace Kestrovanix::TrackingDumpsTest {
namespace {

using InterfaceContract::Codes::Fail;
using InterfaceContract::Codes::Pointer;
using KxTest::failureOf;
using Zyl::Tracking::KdnUtils::makeOneWayConnection;
using Zyl::Tracking::KdnUtils::splitConnection;

// Feeds packets into the connection built by splitConnection and observes the far side through
// three recording connections and a recording receiver. The connections write their names into one
// shared journal, so the order of deliveries across them can be compared as a list, while each
// keeps its own received packets. Failures are provoked by setting a refusal on a connection or
// letting it go, then comparing the code and message that come back through the split.
class SplitConnectionTest : public ::testing::Test {
protected:
    std::vector<Interop::IConnection> downstreams() const {
        return {a.as<Interop::IConnection>(), b.as<Interop::IConnection>(), c.as<Interop::IConnection>()};
    }

    // Declared before the connections because they are given its address: it is built first and
    // destroyed last.
    Journal journal;
    ObjectPtr<RecordingConnection> a = ObjectPtr<RecordingConnection>::create("A", &journal);
    ObjectPtr<RecordingConnection> b = ObjectPtr<RecordingConnection>::create("B", &journal);
    ObjectPtr<RecordingConnection> c = ObjectPtr<RecordingConnection>::create("C", &journal);
    ObjectPtr<RecordingReceiver> device = ObjectPtr<RecordingReceiver>::create();
    const Bytes payload = {1, 2, 3};
};

TEST_F(SplitConnectionTest, PacketsReachEveryDownstreamInOrder) {
    const Interop::IConnection split = splitConnection(downstreams());
    split.packet(packetOf(4, payload));
    split.packet(packetOf(5, payload));
    // Grouped by packet, not by connection: C has packet 4 before A sees packet 5.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"A", "B", "C", "A", "B", "C"}));
    for (const auto* end : {&a, &b, &c})
        EXPECT_EQ((*end)->received, (std::vector<Received>{{4, payload}, {5, payload}}));
}

TEST_F(SplitConnectionTest, OnlyTheFirstDownstreamIsGivenTheReceiverAndTheOthersSendIntoNothing) {
    const Interop::IConnection split = splitConnection(downstreams());
    // Building the split already gives b and c a receiver, while a stays without one until the
    // caller's setDataReceiver.
    ASSERT_FALSE(a->receiver());
    ASSERT_TRUE(b->receiver());  // their terminators
    ASSERT_TRUE(c->receiver());
    split.setDataReceiver(device.as<Interop::IDataReceiver>());
    EXPECT_EQ(a->receiver().raw(), device.as<Interop::IDataReceiver>().raw());
    EXPECT_NE(b->receiver().raw(), device.as<Interop::IDataReceiver>().raw());
    EXPECT_TRUE(a->send(9, {7}));
    EXPECT_TRUE(b->send(9, {8}));
    EXPECT_TRUE(c->send(13, {9}));
    // All three sends returned true, yet just {7} arrived: the terminators accept {8} and {9} and
    // drop them, so the senders notice nothing.
    EXPECT_EQ(device->received, (std::vector<Received>{{9, {7}}}));
}

TEST_F(SplitConnectionTest, ADownstreamThatLetGoEndsTheFanOutAfterIt) {
    const Interop::IConnection split = splitConnection(downstreams());
    // Let go after the split was built, so the failure surfaces at the next packet.
    b->letGo();
    EXPECT_EQ(failureOf([&] { split.packet(packetOf(4, payload)); }),
              std::make_pair(Fail, std::string("Task is finished")));
    // A keeps the packet it got before the failure; nothing is rolled back, and C is not tried.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(c->received.empty());
}

TEST_F(SplitConnectionTest, TheFirstRefusalStopsTheFanOutWithItsCodeAndMessage) {
    const Interop::IConnection split = splitConnection(downstreams());
    a->refusal = {0x80001234, "A refuses"};
    EXPECT_EQ(failureOf([&] { split.packet(packetOf(4, payload)); }),
              std::make_pair(ExceptionCode{0x80001234}, std::string("A refuses")));
    // A is journalled although it refused, so the journal shows attempts, not acceptances. take()
    // also empties it, which keeps this entry out of the next comparison.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"A"}));
    // An empty refusal makes A accept again, so the second packet gets as far as C.
    a->refusal = {};
    c->refusal = {0x80004005, "C refuses"};
    EXPECT_EQ(failureOf([&] { split.packet(packetOf(4, payload)); }),
              std::make_pair(ExceptionCode{0x80004005}, std::string("C refuses")));
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(SplitConnectionTest, ASingleDownstreamIsPassedStraightThrough) {
    const Interop::IConnection split = splitConnection({a.as<Interop::IConnection>()});
    EXPECT_FALSE(a->receiver());  // no one-way wrapping
    split.setDataReceiver(device.as<Interop::IDataReceiver>());
    split.packet(packetOf(4, payload));
    EXPECT_EQ(a->received, (std::vector<Received>{{4, payload}}));
    EXPECT_TRUE(a->send(9, {1}));
    EXPECT_EQ(device->received.size(), 1u);
}

TEST_F(SplitConnectionTest, EmptyListsAndEmptyConnectionsAreRefusedBeforeAnythingIsMade) {
    EXPECT_EQ(remappedFailureOf<Zyl::Tracking::KdnUtils::Details::SplitConnection>([] { splitConnection({}); }),
              std::make_pair(Fail, std::string("downstreams: must be non-empty")));
    const auto nullConnection = std::make_pair(Pointer, std::string("downstreams: null connection"));
    EXPECT_EQ(failureOf([&] {
                  // The empty connection comes last on purpose: wrapping b before checking the
                  // whole list would leave b with a receiver.
                  splitConnection({a.as<Interop::IConnection>(), b.as<Interop::IConnection>(), Interop::IConnection()});
              }),
              nullConnection);
    EXPECT_FALSE(b->receiver());  // nothing was wrapped
    EXPECT_EQ(failureOf([&] { makeOneWayConnection(Interop::IConnection()); }), nullConnection);
}

TEST_F(SplitConnectionTest, AConnectionRefusingItsTerminatorFailsTheSplit) {
    // Refuses the receiver, not a packet, so the split fails while being built, after b has been
    // wrapped.
    c->setRefusal = {0x80001234, "C is busy"};
    std::atomic<bool> bGone{false};
    b->destruction.flag = &bGone;
    EXPECT_EQ(failureOf([&] { splitConnection(downstreams()); }),
              std::make_pair(ExceptionCode{0x80001234}, std::string("C is busy")));
    // B's repeater went with the failed split; B keeps only an inert terminator.
    EXPECT_TRUE(b->send(1, {1}));
    b->letGo();
    // Drops the last reference: the flag is set here only if the failed split kept none to b.
    b.reset();
    EXPECT_TRUE(bGone.load());
}

TEST_F(SplitConnectionTest, ReleasingTheSplitDropsEveryDownstreamReference) {
    std::atomic<bool> cGone{false};
    c->destruction.flag = &cGone;
    Interop::IConnection split = splitConnection(downstreams());
    // From here the split alone keeps C alive, so its reset must destroy C before returning.
    c.reset();
    EXPECT_FALSE(cGone.load());  // held by its repeater
    split.reset();
    EXPECT_TRUE(cGone.load());  // the repeater let go; C's own terminator went with C
}

// The split connection and B's receiver go at the same moment on two threads.
TEST_F(SplitConnectionTest, RepeaterAndTerminatorReleasedAtOnceOnTwoThreads) {
    for (int round = 0; round < 1000; ++round) {
        ObjectPtr<RecordingConnection> first = ObjectPtr<RecordingConnection>::create("", nullptr, false);
        ObjectPtr<RecordingConnection> second = ObjectPtr<RecordingConnection>::create("", nullptr, false);
        // Two connections are needed, since a single one is passed through without a repeater or
        // terminator.
        Interop::IConnection split =
            splitConnection({first.as<Interop::IConnection>(), second.as<Interop::IConnection>()});
        split.packet(packetOf(1, payload));
        // Opens once both threads have arrived, so reset() and letGo() start as close together as
        // possible; the many rounds vary the overlap.
        std::latch start(2);
        std::thread releaser([&] {
            start.arrive_and_wait();
            split.reset();
        });
        start.arrive_and_wait();
        second->letGo();
        // Joined before the count is read, so the other thread's releases are complete, and before
        // the ASSERT, whose early return would otherwise destroy a joinable thread.
        releaser.join();
        // The one reference left is the local second; a higher count means a leaked reference.
        ASSERT_EQ(second->count.load(), 1);
    }
}

}  // namespace
}  // namespace Kestrovanix::TrackingDumpsTest

/*
 * Runs a simulated tracker and a small test host against each other over an in-memory pipe, and
 * checks both what the host learned and what the tracker logged. Each test builds a fresh Link and
 * first waits until the handshake of the nodes it needs is complete, since launches, properties
 * and packets build on it. Faults come in two ways: through the tree's configuration before the
 * link starts, or through calls on the tracker while it runs. Tracker and host exchange blocks
 * over time, so results are awaited with waitFor or runUntil before they are compared.
 */
#include "MiniHost.h"

#include "kestrovanix/sim/SimTracker.h"
#include "kestrovanix/testsupport/Eventually.h"

#include <gtest/gtest.h>

#include <set>

namespace Kestrovanix::Sim {
namespace {

using namespace std::chrono_literals;
using Test::MiniHost;
using Test::PipeEnd;
using Kind = HostMessage::Kind;

// Well formed, so it parses; a failing launch with it is the tracker's refusal and not a bad id.
const TaskId UnknownTask = TaskId::parse("01234567-89AB-CDEF-0123-456789ABCDEF");

// A tracker on an in-memory link with the test's host on the other end.
struct Link {
    // Without an argument the tracker has two nodes, a root and its child; tests that need one
    // node pass a single default NodeConfig.
    explicit Link(std::vector<NodeConfig> nodes = SimTracker::rootAndChild()) : tracker(std::move(nodes)) {}
    // The order of these four members matters: each is built from the one before it, and
    // destruction runs backwards, so the host goes first and the tracker last.
    SimTracker tracker;
    BytePipe pipe{tracker};
    PipeEnd end{pipe};
    MiniHost host{end};

    // Looks for a match anywhere in the log, so a message that arrived before the call counts too.
    // Returns false when waitLimit passes without one.
    bool logged(const std::function<bool(const HostMessage&)>& match) {
        return tracker.waitFor([&](const HostLog::Messages& log) { return countIf(log, match) > 0; },
                               KxTest::waitLimit);
    }
};

// A plain function over the messages, so it serves both for a snapshot and, passed by name, as the
// condition of waitFor.
bool anyProtocolError(const HostLog::Messages& log) {
    return countIf(log, [](const HostMessage& m) { return m.kind == Kind::ProtocolError; }) > 0;
}

TEST(SimTrackerTest, RootAndChildFormATreeAndLoadTheirProperties) {
    Link link;
    ASSERT_TRUE(link.host.waitComplete(0));
    ASSERT_TRUE(link.host.waitComplete(1));
    auto& root = link.host.node(0);
    auto& child = link.host.node(1);
    EXPECT_EQ(root.parent, NoParent);
    EXPECT_EQ(child.parent, root.session);
    EXPECT_EQ(link.tracker.sessionId(1), child.session);
    // The order counts as well: the property task is listed before the echo task.
    EXPECT_EQ(root.tasks, (std::vector<TaskId>{propertyTaskId(), echoTaskId()}));
    // The child binds only once its parent has listed its tasks.
    const auto& blocks = link.host.blocks();
    // Gives the position of the first such block in the order of arrival. A pair that never came
    // gives blocks.size(), which is less than no other position, so a missing SupportedTask fails
    // the comparison below.
    auto at = [&](uint8_t node, uint8_t stream) {
        return std::find(blocks.begin(), blocks.end(), std::make_pair(node, stream)) - blocks.begin();
    };
    EXPECT_LT(at(0, ServiceId::SupportedTask), at(1, ServiceId::Bind));

    for (uint8_t node : {0, 1}) {
        // The property task has to run on a node before its properties are loaded, so each node
        // gets its own launch.
        ASSERT_EQ(link.host.launch(node, propertyTaskId()), TaskStatus::Run);
        auto properties = link.host.loadProperties(node);
        // Asserted, not just expected, because the lines below index up to properties[3].
        ASSERT_EQ(properties.size(), 4u);
        EXPECT_EQ(properties[0].first, "sys/GeometrySettings.b");
        EXPECT_EQ(properties[0].second, makeCalibrationRecord());
        EXPECT_EQ(properties[1].first, "sys/MaximumViewAngle.b");
        EXPECT_EQ(properties[1].second.size(), 4u);
        EXPECT_EQ(properties[2], (std::pair<std::string, Bytes>{"usr/Camera/Exposure", textBytes("150")}));
        // Just the key is compared; the temperature's value is left open.
        EXPECT_EQ(properties[3].first, "sys/MCU/Temperature");
    }
    EXPECT_FALSE(anyProtocolError(link.tracker.log().snapshot()));
}

TEST(SimTrackerTest, PropertyWritesReadsAndDeletes) {
    Link link({NodeConfig{}});
    ASSERT_TRUE(link.host.waitComplete(0));
    ASSERT_EQ(link.host.launch(0, propertyTaskId()), TaskStatus::Run);
    auto& host = link.host;

    // Covers the empty value, a single byte, both sides of 128, and 300, which is two runs of 128
    // plus 44.
    for (size_t size : {0u, 1u, 128u, 129u, 300u}) {
        Bytes value(size);
        // The factor 7 is odd, so the bytes repeat only after 256. Byte 0 is 1 and byte 128 is 897
        // mod 256 = 129, so a run of 128 that was doubled or swapped would show.
        for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_TRUE(host.writeProperty(0, "usr/Test", value)) << size;
        EXPECT_EQ(host.readProperty(0, "usr/Test"), value) << size;
        // Asks the tracker directly as well, so a write and a read that are wrong in the same way
        // can't hide each other.
        EXPECT_EQ(link.tracker.property(0, "usr/Test"), value) << size;
    }
    // 32 characters is the longest key a key field holds; it fills the field and leaves no
    // terminator.
    const std::string key32(32, 'z');
    ASSERT_TRUE(host.writeProperty(0, key32, textBytes("x")));
    // Keys are numbered from 0: the four defaults take 0 to 3, usr/Test took 4, so this one is 5.
    // Index 6 is past the end and answers an empty key.
    EXPECT_EQ(host.readKey(0, 5), key32);  // appended after usr/Test
    EXPECT_EQ(host.readKey(0, 6), "");

    // The host reads the same result for a missing key and for an empty value, as the round with
    // size 0 shows. The tracker's property() tells them apart through has_value().
    EXPECT_EQ(host.readProperty(0, "usr/Missing"), Bytes{});  // answered with an empty header
    EXPECT_TRUE(host.deleteProperty(0, "usr/Test"));
    EXPECT_FALSE(link.tracker.property(0, "usr/Test").has_value());
    // Gone already: what the host asked for holds.
    EXPECT_TRUE(host.deleteProperty(0, "usr/Test"));

    // System keys change only after the host allowed access, whether they are there or not.
    EXPECT_FALSE(host.writeProperty(0, "sys/MCU/Temperature", textBytes("1")));
    EXPECT_FALSE(host.deleteProperty(0, "sys/MCU/Temperature"));
    // A missing usr key deletes with success, but a missing sys key is refused, so the access rule
    // decides before the key's presence does.
    EXPECT_FALSE(host.deleteProperty(0, "sys/Missing"));
    host.allowSystemAccess(0);
    EXPECT_TRUE(host.writeProperty(0, "sys/MCU/Temperature", textBytes("1")));
    EXPECT_EQ(link.tracker.property(0, "sys/MCU/Temperature"), textBytes("1"));
    // Refused writes and deletes are ordinary answers and must not be logged as protocol errors.
    EXPECT_FALSE(anyProtocolError(link.tracker.log().snapshot()));
}

TEST(SimTrackerTest, EchoTaskAnswersOnTheSameStream) {
    Link link({NodeConfig{}});
    ASSERT_TRUE(link.host.waitComplete(0));
    ASSERT_EQ(link.host.launch(0, echoTaskId()), TaskStatus::Run);
    // A StatusTask payload is 16 bytes of task id followed by the status, so payload[16] is the
    // status and 1 is Run. The tracker must have received the host's Run before runningTask is
    // asked, as launch returning on the host's side doesn't prove that.
    ASSERT_TRUE(
        link.logged([](const HostMessage& m) { return m.isService(ServiceId::StatusTask) && m.payload[16] == 1; }));
    EXPECT_EQ(link.tracker.runningTask(0), echoTaskId());

    // Different fill bytes for the two streams, so an answer on the wrong stream can't pass. The
    // echoes are expected in the order sent.
    const Bytes event(EchoEventSize, 0x42);
    const Bytes state(EchoStateSize, 0x17);
    link.host.sendPacket(0, EchoEventId, event);
    link.host.sendPacket(0, EchoStateId, state);
    EXPECT_EQ(link.host.nextPacket(0), (std::pair<uint8_t, Bytes>{EchoEventId, event}));
    EXPECT_EQ(link.host.nextPacket(0), (std::pair<uint8_t, Bytes>{EchoStateId, state}));

    // Here the tracker sends on its own, with no host packet to answer.
    link.tracker.sendTaskPacket(0, EchoStateId, Bytes(EchoStateSize, 9));
    EXPECT_EQ(link.host.nextPacket(0)->second, Bytes(EchoStateSize, 9));
    // A packet must have exactly its stream's size; the tracker refuses this one at the call and
    // not on the wire.
    EXPECT_THROW(link.tracker.sendTaskPacket(0, EchoStateId, Bytes(3)), std::invalid_argument);

    link.tracker.finishTask(0);
    // The end of the task reaches the host as a status block, so the host has to run until it has
    // read it.
    ASSERT_TRUE(link.host.runUntil([&] { return link.host.node(0).status->status == uint8_t(TaskStatus::Finished); }));
    EXPECT_FALSE(link.tracker.runningTask(0).has_value());
    // With no task running there is nothing to finish, so a second call throws.
    EXPECT_THROW(link.tracker.finishTask(0), std::logic_error);
}

TEST(SimTrackerTest, LaunchAnswers) {
    Link link({NodeConfig{}});
    ASSERT_TRUE(link.host.waitComplete(0));
    EXPECT_EQ(link.host.launch(0, UnknownTask), TaskStatus::Fail);
    // The idle task isn't among the tasks a node lists, yet it can be launched.
    EXPECT_EQ(link.host.launch(0, idleTaskId()), TaskStatus::Run);  // listed or not
    EXPECT_TRUE(link.host.node(0).writeList.empty());

    link.tracker.setLaunchFault(0, LaunchFault::Refuse);
    EXPECT_EQ(link.host.launch(0, echoTaskId()), TaskStatus::Fail);
    link.tracker.setLaunchFault(0, LaunchFault::Drop);
    // Refuse still answers, with Fail, but Drop sends nothing, so the launch ends by its timeout.
    // The limit is short because this test always waits it out.
    EXPECT_EQ(link.host.launch(0, echoTaskId(), 200ms), std::nullopt);
    link.tracker.setLaunchFault(0, LaunchFault::None);
    // The same task runs once the fault is cleared, so neither fault leaves the node unusable.
    EXPECT_EQ(link.host.launch(0, echoTaskId()), TaskStatus::Run);
}

TEST(SimTrackerTest, HeaderCompressionAfterTheHostAsksForIt) {
    Link link({NodeConfig{}});
    ASSERT_TRUE(link.host.waitComplete(0));
    link.host.requestCompression(0);
    ASSERT_EQ(link.host.launch(0, echoTaskId()), TaskStatus::Run);
    link.host.sendPacket(0, EchoStateId, Bytes(EchoStateSize, 1));
    link.host.sendPacket(0, EchoStateId, Bytes(EchoStateSize, 2));
    // Reads the raw bytes past the host, whose reading would take the header apart before the test
    // could see it.
    auto chunk = link.pipe.read(2s);
    ASSERT_TRUE(chunk);
    // First echo after the host's blocks: a compressed header, node 0 was the last written.
    EXPECT_EQ(chunk->at(0), (FirstDataStream + EchoStateId) | CompressedHeaderBit);
    EXPECT_FALSE(anyProtocolError(link.tracker.log().snapshot()));
}

TEST(SimTrackerTest, ParentFaultsAreAnsweredUntilTheHostConnectsAgain) {
    struct Case {
        const char* name;
        ParentFault fault;
        uint8_t node;
    };
    const Case cases[] = {
        {"root names an unknown parent", ParentFault::Unknown, 0},
        {"child names itself", ParentFault::Own, 1},
        {"child names a foreign node", ParentFault::Foreign, 1},
    };
    for (const auto& c : cases) {
        auto nodes = SimTracker::rootAndChild();
        nodes[c.node].parentFault = c.fault;
        nodes[c.node].foreignParent = 0x777;
        Link link(std::move(nodes));
        ASSERT_TRUE(link.host.waitComplete(0)) << c.name;
        ASSERT_TRUE(link.host.waitComplete(1)) << c.name;
        // Two Connects: the first was answered with the wrong parent, so the host connected again
        // and got the right one.
        EXPECT_EQ(link.host.node(c.node).connectsSent, 2u) << c.name;
        EXPECT_EQ(link.host.node(1).parent, link.host.node(0).session) << c.name;
        auto responses = link.tracker.log().snapshot();
        // Counted on the tracker's side too, so both Connects are known to have arrived.
        EXPECT_EQ(countIf(responses,
                          [&](const HostMessage& m) { return m.node == c.node && m.isService(ServiceId::Connect); }),
                  2u);
    }
}

TEST(SimTrackerTest, BindFaults) {
    auto nodes = SimTracker::rootAndChild();
    nodes[0].duplicateSupportedTask = true;
    nodes[1].version = {6, 0, 0};
    Link link(std::move(nodes));
    ASSERT_TRUE(link.host.waitComplete(0));
    // The root sent its first task twice; the child's Bind carried 6.0.0 and got no Connect.
    ASSERT_TRUE(link.host.runUntil([&] { return link.host.hasNode(1); }));
    const auto& blocks = link.host.blocks();
    // Two listed tasks plus the repeated first one make three.
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), std::make_pair(uint8_t(0), ServiceId::SupportedTask)), 3);
    // The host knows node 1 from its Bind but never connected it. That is why the wait above is
    // for hasNode; waitComplete(1) would have nothing to wait for.
    EXPECT_FALSE(link.host.node(1).connected);
    // Session id 0 stands for a node without a connection.
    EXPECT_EQ(link.tracker.sessionId(1), 0u);
}

TEST(SimTrackerTest, StreamFaults) {
    Link link({NodeConfig{}});
    ASSERT_TRUE(link.host.waitComplete(0));

    link.tracker.fillNodeTable();
    // The set drops repeats, so each pass of the condition can walk all blocks again. 128
    // different indices are the full range 0 to 127.
    std::set<uint8_t> indices;
    ASSERT_TRUE(link.host.runUntil([&] {
        for (auto [node, stream] : link.host.blocks()) indices.insert(node);
        return indices.size() == 128;
    }));

    link.tracker.sendDisconnect(0);
    // The host must have taken in the disconnect before the new Bind, so that the handshake after
    // it is a second one.
    ASSERT_TRUE(link.host.runUntil([&] { return !link.host.node(0).connected; }));
    link.tracker.sendBind(0);
    ASSERT_TRUE(link.host.waitComplete(0));

    link.tracker.setWriteChunking(1, 0us);
    link.tracker.sendBlock(0, ServiceId::FeatureRequest, Bytes{0});
    // The block is a node byte, a stream byte and one payload byte, so chunks of one byte give
    // exactly three reads.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link.pipe.read(2s)->size(), 1u);

    link.tracker.sendDisconnect(0);
    link.tracker.closeLink();
    // The close has to show on both sides: as LinkDown in the tracker's log and as a closed pipe
    // at the host's end.
    EXPECT_TRUE(link.logged([](const HostMessage& m) { return m.kind == Kind::LinkDown; }));
    EXPECT_TRUE(link.pipe.closed());
}

TEST(SimTrackerTest, HostProtocolErrorsAreLogged) {
    struct Case {
        const char* name;
        Bytes bytes;
        // True when the tracker must also drop the link; false when it logs the error and keeps
        // the link open.
        bool closes;
    };
    // Blocks carry no length; it follows from the stream. An undeclared stream, or a Broadcast
    // that can't be accepted, leaves no way to find the next block, so the link ends. In the other
    // cases the size is known and the tracker can go on after the block.
    const Case cases[] = {
        {"undeclared host stream", {0, 16, 1}, true},
        {"Broadcast above position 29", {0, ServiceId::Broadcast, 30, 1, 0, 0, 0, 0}, true},
        {"task packet while no task runs", {}, false},
        {"Bind from the host", {0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"block for a node that does not exist", {9, ServiceId::Disconnect}, false},
    };
    for (const auto& c : cases) {
        Link link({NodeConfig{}});
        ASSERT_TRUE(link.host.waitComplete(0));
        Bytes bytes = c.bytes;
        if (bytes.empty()) {
            // Declared by a launch that the host never completed with Run.
            link.host.send(0, ServiceId::StatusTask, StatusTaskData{echoTaskId(), 0}.encode());
            // The Broadcast declares the stream and its size, so the packet below can be cut. The
            // status sent before it was 0 and not Run, so no task is running when the packet
            // arrives.
            link.host.send(0, ServiceId::Broadcast,
                           BroadcastData{EchoStateId, EchoStateSize, 0, false, StreamType::State}.encode());
            bytes = {0, FirstDataStream + EchoStateId, 1, 2, 3, 4, 5, 6, 7, 8};
        }
        // Written straight to the pipe's end, as these are blocks that the host's own calls aren't
        // meant to form.
        link.end.write(bytes);
        // Waiting for the error first matters for the check of an open pipe below, which would
        // otherwise pass before the tracker had read the bytes.
        EXPECT_TRUE(link.tracker.waitFor(anyProtocolError, 2s)) << c.name;
        if (c.closes) {
            EXPECT_TRUE(link.logged([](const HostMessage& m) { return m.kind == Kind::LinkDown; })) << c.name;
        } else {
            EXPECT_FALSE(link.pipe.closed()) << c.name;
        }
    }
}

TEST(SimTrackerTest, RejectsBadTrees) {
    NodeConfig orphan;
    // No node with index 4 exists in this tree.
    orphan.parent = 4;
    EXPECT_THROW(SimTracker({orphan}), std::invalid_argument);
    // Two default nodes share one index, which must be unique.
    EXPECT_THROW(SimTracker({NodeConfig{}, NodeConfig{}}), std::invalid_argument);
    NodeConfig high;
    // The highest node index is 127.
    high.index = 128;
    EXPECT_THROW(SimTracker({high}), std::invalid_argument);
    // A tracker needs at least one node.
    EXPECT_THROW(SimTracker({}), std::invalid_argument);
}

}  // namespace
}  // namespace Kestrovanix::Sim

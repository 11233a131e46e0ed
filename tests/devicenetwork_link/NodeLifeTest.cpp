// A node's life over the simulated tracker's in-memory link: the host side is the real node
// table, node streams and registry, with a stub properties loader.
#include "LogRecorder.h"

#include "ServiceIds.h"
#include "SimLink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

using namespace std::chrono_literals;
using Sim::HostMessage;
using Sim::NodeConfig;
using Sim::SimTracker;

// A base of its own so that StubLink can list it before SimLink. Bases are built in that order and
// destroyed in reverse, so the counter exists for as long as SimLink can call the loader; as a
// member of StubLink it would be built too late and destroyed too early. It is atomic because
// loads run off the test's thread.
struct LoadCounter {
    std::atomic<int> loads{0};
};

// A link whose stub loader completes every node at once and counts the loads.
class StubLink final : public LoadCounter, public SimLink {
public:
    explicit StubLink(std::vector<NodeConfig> nodes)
        : SimLink(std::move(nodes), [this](const DeviceBox::DevicePtr&) {
              ++loads;
              return true;
          }) {}

    // Counts by the tracker's node index, which starts at 0, not by the registry's handle, which
    // starts at 1.
    size_t hostMessages(uint8_t node, uint8_t service) {
        return Sim::countIf(tracker.log().snapshot(),
                            [&](const HostMessage& m) { return m.isService(service) && m.node == node; });
    }
};

TEST(NodeLifeTest, BindConnectAndTasksRegisterANodeTree) {
    LogRecorder log;
    StubLink link(SimTracker::rootAndChild());
    ASSERT_TRUE(link.registered(2));
    // Handles follow the order of registration: the root, tracker index 0, gets 1 and the child
    // gets 2. A parent id of 0 stands for no parent.
    EXPECT_EQ(link.box->getNodes(), (std::vector<NodeHandle>{1, 2}));
    EXPECT_EQ(link.box->getParentId(1), 0u);
    EXPECT_EQ(link.box->getParentId(2), 1u);
    const auto root = link.box->getDevice(1);
    const auto child = link.box->getDevice(2);
    EXPECT_EQ(root->sessionId(), link.tracker.sessionId(0));
    EXPECT_EQ(child->parentSessionId(), root->sessionId());
    EXPECT_EQ(child->supportedTasks().size(), 2u);
    EXPECT_EQ(child->getPhysicalPath(), "sim");
    // The counter moves once for each node registered.
    EXPECT_EQ(link.box->getUpdateId(), 2u);
    EXPECT_EQ(link.loads.load(), 2);
    // Both nodes and their path speak 5.2: each is asked for compressed headers, once.
    EXPECT_TRUE(eventually(
        [&] { return link.hostMessages(0, FeatureRequest) == 1 && link.hostMessages(1, FeatureRequest) == 1; }));
    EXPECT_FALSE(link.failed.load());
}

// The host sends no Connect to a node that speaks 4.1.0, so it takes no handle either: the node at
// tracker index 1 is registered as handle 1.
TEST(NodeLifeTest, Interop4NodeIsIgnored) {
    LogRecorder log;
    NodeConfig old;
    old.index = 0;
    old.version = {4, 1, 0};
    NodeConfig current;
    current.index = 1;
    StubLink link({old, current});
    ASSERT_TRUE(link.registered(1));
    EXPECT_EQ(link.box->getDevice(1)->sessionId(), link.tracker.sessionId(1));
    EXPECT_EQ(link.hostMessages(0, Connect), 0u);
    EXPECT_EQ(log.count("Device with not supported Interop version(4.1.0) detected; Current version 5.2.0"), 1u);
}

// The child first names a parent the host cannot use. The host asks again, which makes two
// Connects to index 1, and the second answer puts the child under the root.
TEST(NodeLifeTest, UnknownOrOwnParentIsAnsweredWithAnotherConnect) {
    for (auto fault : {Sim::ParentFault::Unknown, Sim::ParentFault::Own}) {
        auto nodes = SimTracker::rootAndChild();
        nodes[1].parentFault = fault;
        StubLink link(nodes);
        ASSERT_TRUE(link.registered(2));
        EXPECT_EQ(link.hostMessages(1, Connect), 2u);
        EXPECT_EQ(link.box->getParentId(2), 1u);
    }
}

TEST(NodeLifeTest, ConnectResponseAfterConnectIsIgnored) {
    LogRecorder log;
    StubLink link({NodeConfig{}});
    ASSERT_TRUE(link.registered(1));
    const uint64_t own = link.tracker.sessionId(0);
    link.tracker.sendBlock(0, 2, Sim::ConnectResponseData{own, own, 2}.encode());
    // Waiting for the log line proves the late answer was handled; without it the checks below
    // could pass before it arrived.
    ASSERT_TRUE(eventually([&] { return log.count("ConnectResponse for a connected node ignored") == 1; }));
    EXPECT_EQ(link.box->getParentId(1), 0u);
    EXPECT_EQ(link.box->getNodes().size(), 1u);
}

// The repeated task is logged and left out, so the node ends with the same two tasks as one that
// reports no duplicate.
TEST(NodeLifeTest, DuplicateTaskIsReportedOnce) {
    LogRecorder log;
    NodeConfig node;
    node.duplicateSupportedTask = true;
    StubLink link({node});
    ASSERT_TRUE(link.registered(1));
    EXPECT_EQ(log.count("Receive already handled taskId"), 1u);
    EXPECT_EQ(link.box->getDevice(1)->supportedTasks().size(), 2u);
}

// Follows the counter through each change: 2 after both nodes register, 3 when the child goes, 4
// when the reset removes the root, 6 when both are back. Handles are not reused, so the returning
// nodes get 3 and 4.
TEST(NodeLifeTest, DisconnectAndLinkResetRemoveNodesAndMoveTheCounter) {
    StubLink link(SimTracker::rootAndChild());
    ASSERT_TRUE(link.registered(2));
    ASSERT_EQ(link.box->getUpdateId(), 2u);

    link.tracker.sendDisconnect(1);
    ASSERT_TRUE(link.registered(1));
    EXPECT_EQ(link.box->getNodes(), (std::vector<NodeHandle>{1}));
    EXPECT_EQ(link.box->getUpdateId(), 3u);

    link.blender.resetConnection();
    // Checked without waiting: the registry must be empty by the time resetConnection returns.
    EXPECT_TRUE(link.box->getNodes().empty());
    EXPECT_EQ(link.box->getUpdateId(), 4u);  // only the root was still registered

    // The node queue drops everything until the host's next Connect.
    const size_t connects = link.hostMessages(0, Connect);
    // The earlier Connects are counted before this Bind, so the check below sees exactly one new
    // one for the root.
    link.tracker.sendBind(0);  // the tracker binds the child again once the root is connected
    ASSERT_TRUE(link.registered(2));
    EXPECT_EQ(link.hostMessages(0, Connect), connects + 1);
    EXPECT_EQ(link.box->getNodes(), (std::vector<NodeHandle>{3, 4}));
    EXPECT_EQ(link.box->getParentId(4), 3u);
    EXPECT_EQ(link.box->getUpdateId(), 6u);
    EXPECT_FALSE(link.failed.load());
}

// Running out of node indexes fails the whole link, and the node that was already registered goes
// with it. The counter ends at 2, one step for its coming and one for its going. Both checks
// follow the failure flag at once, so the removal has to be finished before the flag is set.
TEST(NodeLifeTest, A128thNodeIndexFailsTheLink) {
    StubLink link({NodeConfig{}});
    ASSERT_TRUE(link.registered(1));
    link.tracker.fillNodeTable();
    ASSERT_TRUE(eventually([&] { return link.failed.load(); }));
    EXPECT_TRUE(link.box->getNodes().empty());
    EXPECT_EQ(link.box->getUpdateId(), 2u);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test

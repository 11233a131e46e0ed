/*
 * Tests DeviceBox, the registry that gives nodes their handles, loads their properties in the
 * background and shows them once loading succeeds. GatedLoader stands in for the real loading, so
 * a test can act while a load is pending and then choose its result. The update id shows progress:
 * it rises with each completed load and each removal of a known node. Failures inside the
 * background work are observed through the log and the state they leave.
 */
#include "LogRecorder.h"
#include "RecordingLink.h"

#include <kestrovanix/devicenetwork/link/DeviceBox.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

using namespace std::chrono_literals;
using DevicePtr = DeviceBox::DevicePtr;

// A loader that holds each load until the test opens the gate, and answers a chosen result.
class GatedLoader {
public:
    // The returned function captures this, so the loader object must outlive the box that uses it.
    DeviceBox::PropertiesLoader loader() {
        return [this](const DevicePtr&) {
            std::unique_lock lock(_mutex);
            // Counted and announced before the wait, so waitStarted returns while the load is
            // still held at the gate.
            ++_started;
            _changed.notify_all();
            _changed.wait(lock, [this] { return _open; });
            if (_throws) throw std::runtime_error("load failed");
            return _result;
        };
    }
    // The gate does not close again: loads that start later pass straight through with the same
    // result.
    void open(bool result = true, bool throws = false) {
        std::lock_guard lock(_mutex);
        _open = true;
        _result = result;
        _throws = throws;
        _changed.notify_all();
    }
    void waitStarted(int count) {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _started >= count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    bool _result = true;
    bool _throws = false;
    int _started = 0;
};

class DeviceBoxTest : public ::testing::Test {
protected:
    // A connected node that listed its tasks; parent: a session id or none.
    DevicePtr node(uint64_t session, uint64_t parent = Services::NoParent, Interop::Version version = {5, 2, 0}) {
        auto device = DevicePtr::create(version, uint8_t{0}, session, "link", lower);
        device->handleConnectResponse({session, parent, 1});
        return device;
    }
    std::set<NodeHandle> nodes() {
        const auto handles = box->getNodes();
        return {handles.begin(), handles.end()};
    }

    LogRecorder log;
    // Members are destroyed in reverse order, so the box goes before the gate that its loader
    // refers to.
    std::shared_ptr<StreamBlender> lower = std::make_shared<StreamBlender>(0);
    GatedLoader gate;
    InterfaceContract::ObjectPtr<DeviceBox> box = DeviceBox::create(gate.loader());
};

// Handles count up from the last one given and wrap after 0xFFFFFFFF. In the last case 0xFFFFFFFF
// is taken, 0 is never valid and 1 is taken, so the result is 2.
TEST(DeviceBoxHandles, NextHandleSkipsZeroAndHandlesInUse) {
    const struct {
        NodeHandle last;
        std::set<NodeHandle> used;
        NodeHandle next;
    } cases[] = {
        {0, {}, 1},
        {1, {}, 2},
        {2, {1}, 3},
        {5, {6, 7}, 8},
        {0xFFFFFFFE, {}, 0xFFFFFFFF},
        {0xFFFFFFFF, {}, 1},
        {0xFFFFFFFF, {1, 2}, 3},
        {0xFFFFFFFE, {0xFFFFFFFF, 1}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceBox::nextHandle(c.last, [&](NodeHandle h) { return c.used.count(h) != 0; }), c.next) << c.last;
    }
}

TEST_F(DeviceBoxTest, NodesBecomeVisibleOnceLoadedUnderHandlesFromOne) {
    const auto a = node(11), b = node(12, 11), c = node(13, 12);
    for (const auto& d : {a, b, c}) box->addDevice(d, &DeviceBox::bindCompletion);
    // The gate is still closed, so the nodes are registered but not listed, and the update id has
    // not moved.
    EXPECT_TRUE(nodes().empty());
    EXPECT_EQ(box->getUpdateId(), 0u);
    gate.open();
    ASSERT_TRUE(KxTest::eventually([&] { return nodes().size() == 3; }));
    EXPECT_EQ(nodes(), (std::set<NodeHandle>{1, 2, 3}));
    EXPECT_EQ(box->getUpdateId(), 3u);
    // Parent id 0 means no parent; the third node's parent is the second, which has handle 2.
    EXPECT_EQ(box->getParentId(1), 0u);
    EXPECT_EQ(box->getParentId(3), 2u);
    EXPECT_EQ(box->getDevice(2).get(), b.get());
    // The counter is shared along the whole parent chain: the grandchild holds the same object as
    // the root.
    EXPECT_EQ(c->updateCounter().get(), a->updateCounter().get());
    ASSERT_NE(c->updateCounter(), nullptr);
    EXPECT_EQ(log.count("Added device"), 3u);
}

TEST_F(DeviceBoxTest, FailedOrThrowingLoadLeavesTheNodeInvisible) {
    for (bool throws : {false, true}) {
        GatedLoader gated;
        auto registry = DeviceBox::create(gated.loader());
        registry->addDevice(node(21), &DeviceBox::bindCompletion);
        gated.open(false, throws);
        registry->stopLoading();  // the load queued before the stop is served first
        EXPECT_TRUE(registry->getNodes().empty());
        EXPECT_EQ(registry->getUpdateId(), 0u);
    }
    // One message from the false result and one from the exception, so both end on the same
    // failure path.
    EXPECT_EQ(log.count("complete with bad status"), 2u);
}

TEST_F(DeviceBoxTest, NodeRemovedBeforeItsLoadEndsIsNotCompleted) {
    const auto a = node(31);
    box->addDevice(a, &DeviceBox::bindCompletion);
    // Waits until the load has really begun; otherwise the removal could come first and the test
    // would miss the case it is for.
    gate.waitStarted(1);
    box->removeDevice(a);
    EXPECT_EQ(box->getUpdateId(), 1u);
    gate.open();
    box->stopLoading();
    // The 1 comes from the removal. The late completion finds no entry, logs the failed map lookup
    // and adds nothing, and the node never gets an update counter.
    EXPECT_EQ(box->getUpdateId(), 1u);
    EXPECT_TRUE(nodes().empty());
    EXPECT_EQ(log.count("Exception in compliting node: map::at"), 1u);
    EXPECT_EQ(a->updateCounter(), nullptr);
}

TEST_F(DeviceBoxTest, RemovingAnUnknownNodeLeavesTheCounter) {
    box->removeDevice(node(41));
    EXPECT_EQ(box->getUpdateId(), 0u);
    EXPECT_EQ(log.count("not found"), 1u);
}

TEST_F(DeviceBoxTest, The1025thPendingLoadIsDroppedAndTheRegistryStillStops) {
    box->addDevice(node(50), &DeviceBox::bindCompletion);
    gate.waitStarted(1);  // taken out of the queue, held by the gate
    // One load is held at the gate and the queue has room for MaxQueueSize more, so exactly the
    // last of these is dropped. The final count is the held load plus the full queue.
    for (uint64_t k = 0; k < DeviceBox::MaxQueueSize + 1; ++k)
        box->addDevice(node(100 + k), &DeviceBox::bindCompletion);
    EXPECT_EQ(log.count("Request for properties loading was not send"), 1u);
    gate.open();
    box->stopLoading();
    EXPECT_EQ(nodes().size(), DeviceBox::MaxQueueSize + 1);
    EXPECT_EQ(box->getUpdateId(), DeviceBox::MaxQueueSize + 1);
}

TEST_F(DeviceBoxTest, ParentLookups) {
    const auto root = node(61), child = node(62, 61);
    box->addDevice(root, &DeviceBox::bindCompletion);
    box->addDevice(child, &DeviceBox::bindCompletion);
    // Parent lookups work while the loads are still pending, because handles are given when a node
    // is added.
    EXPECT_EQ(box->getParentId(1), 0u);
    EXPECT_EQ(box->getParentId(2), 1u);
    EXPECT_THROW(box->getParentId(7), std::out_of_range);
    EXPECT_THROW(box->getDevice(7), std::out_of_range);
    box->removeDevice(root);
    // EXPECT_THROW checks only the type, so the inner catch compares the message and then
    // rethrows.
    EXPECT_THROW(
        try { box->getParentId(2); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Node is dead");
            throw;
        },
        std::runtime_error);
    // The loads of both nodes may still be waiting at the gate, so it is opened before the fixture
    // is torn down.
    gate.open();
}

// Compression needs at least 5.2 on the node and on its parent: 5.1.9 at the root is enough to
// refuse it, and so is 5.1.0 at the child.
TEST_F(DeviceBoxTest, HeaderCompressionOnlyWhenTheWholePathSpeaks52) {
    const struct {
        Interop::Version root;
        Interop::Version child;
        bool due;
    } cases[] = {
        {{5, 2, 0}, {5, 2, 0}, true},
        {{5, 3, 0}, {6, 0, 0}, true},
        {{5, 1, 9}, {5, 2, 0}, false},
        {{5, 2, 0}, {5, 1, 0}, false},
    };
    gate.open();
    NodeHandle childHandle = 0;
    for (const auto& c : cases) {
        // Each round needs fresh session ids, or a child could match an earlier root. childHandle
        // grows by 2, so the pairs are 70 and 71, then 72 and 73, and so on.
        const uint64_t rootSession = 70 + childHandle;
        const auto root = node(rootSession, Services::NoParent, c.root);
        const auto child = node(rootSession + 1, rootSession, c.child);
        // No completion is passed, because bindCompletion is called directly below and its return
        // value is what the test checks.
        box->addDevice(root, {});
        box->addDevice(child, {});
        childHandle += 2;
        ASSERT_EQ(box->getDevice(childHandle).get(), child.get());
        EXPECT_EQ(DeviceBox::bindCompletion(childHandle, *box, child), c.due);
        // The counter is bound even when compression is refused.
        EXPECT_NE(child->updateCounter(), nullptr);
    }
}

// Two nodes that name each other as parent have no root. The walk up must end instead of circling,
// and it reports a dead node, refuses compression and leaves the counter unbound.
TEST_F(DeviceBoxTest, ParentLoopEndsAsADeadNode) {
    gate.open();
    const auto a = node(81, 82), b = node(82, 81);
    box->addDevice(a, {});
    box->addDevice(b, {});
    EXPECT_FALSE(DeviceBox::bindCompletion(1, *box, a));
    EXPECT_EQ(a->updateCounter(), nullptr);
    EXPECT_EQ(log.count("deviceBox->addDevice onSuccess: Node is dead error was occured"), 1u);
}

TEST_F(DeviceBoxTest, SessionIdsAreNeverGivenTwice) {
    std::set<uint64_t> ids;
    for (int k = 0; k < 2000; ++k) ids.insert(box->newSessionId());
    // A set drops duplicates, so a size of 2000 means that no id came back twice.
    EXPECT_EQ(ids.size(), 2000u);
    gate.open();
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test

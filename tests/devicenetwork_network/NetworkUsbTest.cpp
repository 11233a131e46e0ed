// A network's USB links over the fake usbfs, with simulated trackers behind it: the order in
// which an ended link closes its device and the next one opens it, and what a configuration held
// up holds up, with the set-up bound on a clock that moves only when the test moves it. Reports
// come when the test makes them (the manager's hotplug report, on the test's thread), or also
// from a scan thread.

#include "LogRecorder.h"
#include "SimUsbTracker.h"
#include "TestUsbManager.h"

#include <kestrovanix/devicenetwork/core/DeviceFilter.h>
#include <kestrovanix/devicenetwork/network/Network.h>
#include <kestrovanix/testsupport/FakeClock.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <list>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

using namespace std::chrono_literals;
using InterfaceContract::ObjectPtr;
using KestrovanixUsbLibrary::Testing::FakeSysfs;
using KestrovanixUsbLibrary::Testing::FakeUsbOps;
using KxTest::eventually;

constexpr uint64_t Never = 3'600'000;
constexpr auto PastAnyBound = 1h;
// The simulated tracker's stream of node 0 that no task declares: a link that reads it fails.
constexpr uint8_t UndeclaredStream = 45;

InterfaceContract::InterfaceID interfaceId(const Sim::TaskId& task) {
    InterfaceContract::InterfaceID id{};
    std::memcpy(&id, task.bytes.data(), sizeof id);
    return id;
}

class NetworkUsbTest : public ::testing::Test {
public:
    void TearDown() override {
        network = {};
        EXPECT_TRUE(waitForThreadCount(_threads)) << threadCount() << " threads";
    }

    SimUsbTracker& addTracker(const std::string& name, std::vector<Sim::NodeConfig> nodes = {Sim::NodeConfig{}}) {
        return _trackers.emplace_back(tree, name, 10 * static_cast<int>(_trackers.size() + 1), std::move(nodes));
    }
    void createNetwork(uint64_t scanPeriodMs = Never) {
        _threads = threadCount();
        Network::Seams seams;
        seams.usbManager = &manager;
        seams.usbScanPeriodMs = scanPeriodMs;
        seams.openUsbDevice = [this](const std::string& path) {
            for (auto& tracker : _trackers)
                if (tracker.path() == path) return tracker.open();
            throw std::runtime_error("no tracker at " + path);
        };
        seams.clock = clock.function();
        IDeviceFilter filter = ObjectPtr<DeviceFilter>::create().as<IDeviceFilter>();
        filter.addUsbDevice(Constants::AllUsbDevices);
        network = ObjectPtr<Network>::create(filter, seams);
    }
    // A hotplug report, on this thread.
    void report() { manager.hotplug(); }

    // The complete node of the tracker's link once there is one; 0 when none comes.
    NodeHandle nodeOn(const SimUsbTracker& tracker) {
        NodeHandle found = 0;
        eventually([&] {
            std::vector<NodeHandle> nodes;
            network->getNodes(nodes);
            for (NodeHandle node : nodes) {
                std::string path;
                network->nodeGetPhysicalPath(node, path);
                if (path == tracker.path()) found = node;
            }
            return found != 0;
        });
        return found;
    }
    bool noNodeOn(const SimUsbTracker& tracker) {
        return eventually([&] {
            std::vector<NodeHandle> nodes;
            network->getNodes(nodes);
            return std::none_of(nodes.begin(), nodes.end(), [&](NodeHandle node) {
                std::string path;
                network->nodeGetPhysicalPath(node, path);
                return path == tracker.path();
            });
        });
    }
    ISynchronousConnection startEcho(NodeHandle node) {
        ISynchronousConnection task;
        network->nodeStartTask2(node, interfaceId(Sim::echoTaskId()), task);
        return task;
    }

    LogRecorder log;
    FakeSysfs tree;
    TestUsbManager manager{tree.paths()};
    KxTest::FakeClock clock;

private:
    size_t _threads = 0;
    std::list<SimUsbTracker> _trackers;

public:
    ObjectPtr<Network> network;  // goes before the trackers it opens
};

// How a tracker's first link ends while the tracker stays plugged in; a task on its node may
// hold the link meanwhile.
struct LinkEnd {
    const char* name;
    bool taskHoldsTheLink;
    std::function<void(NetworkUsbTest&, SimUsbTracker&)> end;
};

class LinkEndTest : public NetworkUsbTest, public ::testing::WithParamInterface<LinkEnd> {};

// The device is closed before its path is opened again, so that the next link's configuration
// finds no interface claimed: one link after it, and no configuration refused as busy.
TEST_P(LinkEndTest, TheNextLinkOpensTheDeviceOnlyOnceTheEndedOneClosedIt) {
    auto& tracker = addTracker("1-1");
    createNetwork();
    report();
    const NodeHandle node = nodeOn(tracker);
    ASSERT_NE(node, 0u);
    ISynchronousConnection task;
    if (GetParam().taskHoldsTheLink) {
        task = startEcho(node);
        ASSERT_TRUE(task);
    }
    GetParam().end(*this, tracker);
    EXPECT_TRUE(eventually([&] {
        report();
        return tracker.ops.fake.opens() == 2;
    }));
    EXPECT_NE(nodeOn(tracker), 0u) << "the tracker was not found again";
    EXPECT_EQ(tracker.ops.fake.opens(), 2u);
    EXPECT_EQ(tracker.ops.fake.refusedConfigurations(), 0u);
    EXPECT_EQ(log.count("Try add device"), 0u);
}

void PrintTo(const LinkEnd& end, std::ostream* out) {
    *out << end.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LinkEndTest,
    ::testing::Values(
        LinkEnd{"BoundWhileATaskHoldsIt", true,
                [](NetworkUsbTest& test, SimUsbTracker& tracker) {
                    tracker.tracker.sendBind(0);
                    ASSERT_TRUE(eventually([&] { return test.log.count("Bind for existing device") == 1; }));
                    test.clock.advance(PastAnyBound);
                }},
        LinkEnd{"ErrorWhileATaskHoldsIt", true,
                [](NetworkUsbTest&, SimUsbTracker& tracker) { tracker.tracker.sendBlock(0, UndeclaredStream, {}); }},
        // The cleanup loop ends a stalled link and is held up closing it while a report comes.
        LinkEnd{"BoundInTheCleanupLoopWhileAReportComes", false,
                [](NetworkUsbTest& test, SimUsbTracker& tracker) {
                    tracker.tracker.sendBind(0);
                    ASSERT_TRUE(eventually([&] { return test.log.count("Bind for existing device") == 1; }));
                    tracker.ops.fake.hold(FakeUsbOps::Hold::NextRelease);
                    test.clock.advance(PastAnyBound);
                    ASSERT_TRUE(eventually([&] { return tracker.ops.fake.holding(); }));
                    test.report();
                    EXPECT_EQ(tracker.ops.fake.opens(), 1u) << "opened again while the link had it";
                    tracker.ops.fake.letGo();
                }}),
    [](const ::testing::TestParamInfo<LinkEnd>& info) { return std::string(info.param.name); });

// A configuration the kernel holds up (held here until the test lets it go) holds up nothing
// else: another link's out-of-sync time, a task start on it and a report all answer meanwhile,
// and the reports of the scan thread and of hotplug, running together, open the path once.
TEST_F(NetworkUsbTest, AHeldConfigurationHoldsUpNoOtherCallAndThePathIsOpenedOnce) {
    auto& held = addTracker("1-1");
    auto& other = addTracker("1-2");
    createNetwork(10);
    ASSERT_NE(nodeOn(held), 0u);
    const NodeHandle otherNode = nodeOn(other);
    ASSERT_NE(otherNode, 0u);

    // Its link fails; the next one configures the tracker again.
    held.ops.fake.hold(FakeUsbOps::Hold::Configurations);
    held.tracker.sendBlock(0, UndeclaredStream, {});
    ASSERT_TRUE(eventually([&] { return held.ops.fake.holding(); }));

    auto answered = std::async(std::launch::async, [&] {
        float seconds = 0;
        network->nodeGetCurrentOutofsyncTime(otherNode, seconds);
        ISynchronousConnection task = startEcho(otherNode);
        report();
        return bool(task);
    });
    const bool inTime = answered.wait_for(KxTest::waitLimit) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "a call waited for the configuration";
    EXPECT_TRUE(held.ops.fake.holding());
    EXPECT_EQ(held.ops.fake.opens(), 2u);

    held.ops.fake.letGo();
    EXPECT_TRUE(answered.get()) << "no task started";
    EXPECT_NE(nodeOn(held), 0u) << "the tracker was not found again";
    EXPECT_EQ(held.ops.fake.opens(), 2u);
    EXPECT_EQ(held.ops.fake.refusedConfigurations(), 0u);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test

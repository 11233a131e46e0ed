// A network's USB links over the fake usbfs, with simulated trackers behind it: the set-up bound
// and its back-off on a clock that moves only when the test moves it, the order in which an
// ended link closes its device and the next one opens it, and what a configuration held up holds
// up. Reports come when the test makes them (the manager's hotplug report, on the test's
// thread), or also from a scan thread.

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
using Duration = SetUpBackOff::Duration;
using TimePoint = KxTest::FakeClock::TimePoint;
using KxTest::eventually;

constexpr uint64_t Never = 3'600'000;
constexpr Duration First = SetUpBackOff::FirstBound;
constexpr Duration Most = SetUpBackOff::MaxBound;
// The bound after the first doubled this many times over.
constexpr Duration doubled(int times) {
    return std::min(First * (1 << times), Most);
}
constexpr auto PastAnyBound = 1h;
// A data stream that no task of the simulated tracker declares: a link that reads a block of it
// fails.
constexpr uint8_t UndeclaredStream = Services::LastDataStream;

// A root node with the property and echo tasks and no property to load, so that a link finds it
// complete in few round trips.
Sim::NodeConfig nodeWithoutProperties() {
    Sim::NodeConfig node;
    node.properties = {};
    return node;
}

InterfaceContract::InterfaceID interfaceId(const Sim::TaskId& task) {
    InterfaceContract::InterfaceID id{};
    std::memcpy(&id, task.bytes.data(), sizeof id);
    return id;
}

// A task's client that drops what the task sends; the task, and so its link, is held for as long
// as the client holds the task's write path.
class TaskClient
    : public InterfaceContract::Implements<TaskClient, InterfaceContract::InterfacedObject, Interop::IDataReceiver> {
public:
    void packet(const Interop::Packet&) {}
};

class NetworkUsbTest : public ::testing::Test {
public:
    void TearDown() override {
        // A row that failed before letting its calls go would otherwise wait in them as the
        // network closes its links.
        for (auto& tracker : _trackers) tracker.ops.fake.letGo();
        network = {};
        EXPECT_TRUE(waitForThreadCount(_threads)) << threadCount() << " threads";
    }

    SimUsbTracker& addTracker(const std::string& name, std::vector<Sim::NodeConfig> nodes = {nodeWithoutProperties()}) {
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

    // The tracker's complete nodes, in ascending order.
    std::vector<NodeHandle> nodesOn(const SimUsbTracker& tracker) {
        std::vector<NodeHandle> nodes, on;
        network->getNodes(nodes);
        for (NodeHandle node : nodes) {
            std::string path;
            network->nodeGetPhysicalPath(node, path);
            if (path == tracker.path()) on.push_back(node);
        }
        return on;
    }
    // A complete node on the tracker newer than after (a node of a later link) once there is
    // one; 0 when none comes.
    NodeHandle nodeOn(const SimUsbTracker& tracker, NodeHandle after = 0) {
        NodeHandle found = 0;
        eventually([&] {
            const auto on = nodesOn(tracker);
            found = !on.empty() && on.back() > after ? on.back() : 0;
            return found != 0;
        });
        return found;
    }
    bool noNodeOn(const SimUsbTracker& tracker) {
        return eventually([&] { return nodesOn(tracker).empty(); });
    }
    // The task's write path; empty when the task did not start.
    Interop::IDataReceiver startEcho(NodeHandle node) {
        Interop::IDataReceiver task;
        network->nodeStartTask(node, interfaceId(Sim::echoTaskId()),
                               ObjectPtr<TaskClient>::create().as<Interop::IDataReceiver>(), task);
        return task;
    }

    // The link on the tracker has held no keeping node since from: it is still there just before
    // from + bound, and the bound ends it then, with a warning that names the bound and since; the
    // next link is opened. atEnd runs just before the reports at the end.
    void expectEndedAt(
        SimUsbTracker& tracker, TimePoint from, Duration bound, const std::string& since,
        const std::function<void()>& atEnd = [] {}) {
        const std::string warning = fmt::format("Device {} held no complete node within {} s of {}", tracker.path(),
                                                std::chrono::duration<double>(bound).count(), since);
        const size_t opens = tracker.ops.fake.opens();
        const size_t warnings = log.count(warning);
        clock.set(from + bound - 1ms);
        report();
        EXPECT_EQ(tracker.ops.fake.opens(), opens) << "ended before " << warning;
        atEnd();
        clock.set(from + bound);
        EXPECT_TRUE(eventually([&] {
            report();
            return tracker.ops.fake.opens() == opens + 1;
        })) << "not ended: "
            << warning;
        EXPECT_EQ(log.count(warning), warnings + 1) << warning;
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

TEST_F(NetworkUsbTest, TheSetUpBoundDoublesForEachLinkItEndsAndComesBackAfterAKeptNodeOrAPlug) {
    auto& tracker = addTracker("1-1");
    tracker.setMute(true);
    createNetwork();
    report();
    ASSERT_EQ(tracker.ops.fake.opens(), 1u);

    // Stalled links in a row: each bound twice the one before, up to the most, which then stays.
    TimePoint start = clock.now();
    for (int times = 0; doubled(times) != Most; ++times) {
        const Duration bound = doubled(times);
        SCOPED_TRACE(std::chrono::duration<double>(bound).count());
        expectEndedAt(tracker, start, bound, "its start");
        start += bound;
    }
    expectEndedAt(tracker, start, Most, "its start");
    start += Most;
    tracker.setMute(false);  // the link after the next answers
    expectEndedAt(tracker, start, Most, "its start");
    start += Most;

    // That link keeps a complete node for its whole bound: the bound is back at the first, also
    // for the link itself once its node goes.
    NodeHandle node = nodeOn(tracker);
    ASSERT_NE(node, 0u);
    clock.set(start + Most);
    report();
    tracker.tracker.sendDisconnect(0);
    ASSERT_TRUE(noNodeOn(tracker));
    expectEndedAt(tracker, clock.now(), First, "its last one going");

    // Kept through its bound, twice the first, and ended by an error: the next link has the first.
    start = clock.now();
    node = nodeOn(tracker, node);
    ASSERT_NE(node, 0u);
    clock.set(start + doubled(1));
    report();
    tracker.setMute(true);
    tracker.tracker.sendBlock(0, UndeclaredStream, {});
    const size_t opens = tracker.ops.fake.opens();
    ASSERT_TRUE(eventually([&] {
        report();
        return tracker.ops.fake.opens() == opens + 1;
    }));
    ASSERT_TRUE(noNodeOn(tracker));
    tracker.setMute(false);
    expectEndedAt(tracker, clock.now(), First, "its start");

    // A node bound before the tracker began its stream again keeps nothing, however long it
    // stays listed: the bound goes on doubling.
    start = clock.now();
    ASSERT_NE(nodeOn(tracker, node), 0u);
    tracker.tracker.sendBind(0);
    ASSERT_TRUE(eventually([&] { return log.count("Bind for existing device") == 1; }));
    tracker.setMute(true);
    expectEndedAt(tracker, start, doubled(1), "its tracker beginning its stream again");
    expectEndedAt(tracker, clock.now(), doubled(2), "its start");

    // A plug: the next link, on the new device node, has the first bound.
    expectEndedAt(tracker, clock.now(), doubled(3), "its start", [&] { tracker.plug(); });
    expectEndedAt(tracker, clock.now(), First, "its start");
    EXPECT_EQ(tracker.ops.fake.refusedConfigurations(), 0u);
}

// A node bound and never complete (its property load fails) keeps no link: the bound ends its
// links, each twice as late as the one before.
TEST_F(NetworkUsbTest, ANodeThatNeverCompletesKeepsNoLink) {
    Sim::NodeConfig withoutPropertyTask = nodeWithoutProperties();
    withoutPropertyTask.tasks = {Sim::echoTaskId()};
    auto& tracker = addTracker("1-1", {withoutPropertyTask});
    createNetwork();
    const TimePoint start = clock.now();
    report();
    ASSERT_TRUE(eventually([&] { return log.count("complete with bad status") == 1; }));
    expectEndedAt(tracker, start, First, "its start");
    ASSERT_TRUE(eventually([&] { return log.count("complete with bad status") == 2; }));
    expectEndedAt(tracker, start + First, doubled(1), "its start");
}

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
    Interop::IDataReceiver task;
    if (GetParam().taskHoldsTheLink) {
        task = startEcho(node);
        ASSERT_TRUE(task);
    }
    GetParam().end(*this, tracker);
    EXPECT_TRUE(eventually([&] {
        report();
        return tracker.ops.fake.opens() == 2;
    }));
    EXPECT_NE(nodeOn(tracker, node), 0u) << "the tracker was not found again";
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
    const NodeHandle heldNode = nodeOn(held);
    ASSERT_NE(heldNode, 0u);
    const NodeHandle otherNode = nodeOn(other);
    ASSERT_NE(otherNode, 0u);

    // Its link fails; the next one configures the tracker again.
    held.ops.fake.hold(FakeUsbOps::Hold::Configurations);
    held.tracker.sendBlock(0, UndeclaredStream, {});
    ASSERT_TRUE(eventually([&] { return held.ops.fake.holding(); }));

    auto answered = std::async(std::launch::async, [&] {
        float seconds = 0;
        network->nodeGetCurrentOutofsyncTime(otherNode, seconds);
        const Interop::IDataReceiver task = startEcho(otherNode);
        report();
        return bool(task);
    });
    const bool inTime = answered.wait_for(KxTest::waitLimit) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "a call waited for the configuration";
    EXPECT_TRUE(held.ops.fake.holding());
    EXPECT_EQ(held.ops.fake.opens(), 2u);

    held.ops.fake.letGo();
    EXPECT_TRUE(answered.get()) << "no task started";
    EXPECT_NE(nodeOn(held, heldNode), 0u) << "the tracker was not found again";
    EXPECT_EQ(held.ops.fake.opens(), 2u);
    EXPECT_EQ(held.ops.fake.refusedConfigurations(), 0u);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test

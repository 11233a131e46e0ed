// Tasks on a node over the simulated tracker's in-memory link.
#include "LogRecorder.h"
#include "SimNetwork.h"

#include <kestrovanix/devicenetwork/link/VirtualDevice.h>
#include <kestrovanix/devicenetwork/tasks/DeviceTasks.h>
#include <kestrovanix/devicenetwork/tasks/PropertyCotask.h>
#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

using namespace std::chrono_literals;
using InterfaceContract::Exception;
using InterfaceContract::InterfaceID;
using InterfaceContract::ObjectPtr;
using Sim::HostMessage;

// Starts and stops tasks on a node and reads the outcome from the simulated tracker's log of host
// messages. A launch goes out as a Created status and waits for the device's answer; releasing the
// returned writer stops the task by launching the idle task. DeviceTasksTest lets the node finish
// loading and clears the log first, so its tests see their own traffic. SilentNodeTest builds its
// networks inside the tests instead, because there the loading itself has to meet a device that
// does not answer.
constexpr uint8_t StatusTask = 4, Broadcast = 6, FeatureRequest = 7;
constexpr uint8_t Created = 0, Running = 1, Finished = 2, Failed = 3;

// A plain byte copy, so task.bytes must hold at least sizeof id bytes.
InterfaceID idOf(const Sim::TaskId& task) {
    InterfaceID id;
    std::memcpy(&id, task.bytes.data(), sizeof id);
    return id;
}

// Records the device's packets; optionally writes each one back through a borrowed write path.
class Recorder
    : public InterfaceContract::Implements<Recorder, InterfaceContract::InterfacedObject, Interop::IDataReceiver> {
public:
    void packet(const Interop::Packet& packet) {
        received.fetch_add(1);
        // The call goes through the raw table, where a refusal comes back as a result code that
        // can be dropped. The wrapper's packet() would raise it as an exception inside the
        // device's callback.
        if (void* raw = echoInto.load()) {
            // Refusals are expected while the task stops.
            static_cast<Interop::IDataReceiver::VMT*>(raw)->table->packet(raw, packet);
        }
    }
    std::atomic<int> received{0};
    // Borrowed: it holds no reference, so releasing the writer still stops the task while echoes
    // are going round. Atomic, because the test thread sets it while packets may arrive on another
    // thread.
    std::atomic<void*> echoInto{nullptr};
};

class DeviceTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net.registered(1));
        node = net.box->getDevice(1);
        tasks = DeviceTasks::of(*node);
        // Node completion ends with the feature request; wait for it so that no late block of
        // the cache load lands in a test's log.
        ASSERT_TRUE(net.tracker.waitFor(
            [](const auto& log) {
                return std::any_of(log.begin(), log.end(),
                                   [](const HostMessage& m) { return m.isService(FeatureRequest); });
            },
            10s));
        net.tracker.log().clear();
    }
    // Holds the start lock for the whole launch. An empty result means that the task did not
    // start. The caller must keep the writer for as long as it needs the task, since letting it go
    // stops the task.
    Interop::IDataReceiver start(const Sim::TaskId& task, const ObjectPtr<Recorder>& receiver) {
        std::lock_guard lock(tasks->taskStartLock());
        return tasks->startTask(idOf(task), receiver.as<Interop::IDataReceiver>(), {});
    }
    // Log entries of other kinds are left out, so an index into the result counts blocks alone.
    std::vector<HostMessage> hostBlocks() {
        std::vector<HostMessage> blocks;
        for (auto& m : net.tracker.log().snapshot()) {
            if (m.kind == HostMessage::Kind::Block) blocks.push_back(m);
        }
        return blocks;
    }
    // A status payload is the 16 bytes of the task id followed by the status byte at index 16, the
    // same layout that deviceStatus() builds. The service is tested first, so the payload of
    // another service's block is not read as a status.
    static bool isStatus(const HostMessage& m, const Sim::TaskId& task, uint8_t status) {
        return m.isService(StatusTask) && std::equal(task.bytes.begin(), task.bytes.end(), m.payload.begin()) &&
               m.payload[16] == status;
    }
    bool waitForStatus(const Sim::TaskId& task, uint8_t status) {
        return net.tracker.waitFor(
            [&](const auto& log) {
                return std::any_of(log.begin(), log.end(),
                                   [&](const HostMessage& m) { return isStatus(m, task, status); });
            },
            KxTest::waitLimit);
    }
    // Plays the device's side of the exchange. The tracker counts its nodes from 0 and the
    // network's handles start at 1, so node 0 here is the one that getDevice(1) returns.
    void deviceStatus(const Sim::TaskId& task, uint8_t status) {
        Sim::Bytes payload(task.bytes.begin(), task.bytes.end());
        payload.push_back(status);
        net.tracker.sendBlock(0, StatusTask, payload);
    }
    static void expectFailure(const Interop::IDataReceiver& writer, Interop::Packet packet, uint32_t code,
                              const char* message) {
        EXPECT_EQ(KxTest::failureOf([&] { writer.packet(packet); }), std::make_pair(code, std::string(message)));
    }

    SimNetwork net{{Sim::NodeConfig{}}};
    DeviceBox::DevicePtr node;
    std::shared_ptr<DeviceTasks> tasks;
    const uint8_t bytes16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

TEST_F(DeviceTasksTest, NodeAppearsOnlyAfterItsPropertiesCacheLoaded) {
    // A network of its own, because the fixture has already cleared the log of its own loading,
    // and this test needs the log from the beginning.
    SimNetwork fresh{{Sim::NodeConfig{}}};
    ASSERT_TRUE(fresh.registered(1));
    const auto device = fresh.box->getDevice(1);
    const auto exposure = device->getProperty("usr/Camera/Exposure");
    EXPECT_EQ(std::string(exposure.begin(), exposure.end()), "150");
    EXPECT_EQ(device->getProperty("sys/GeometrySettings.b").size(), Sim::CalibrationRecordSize);
    EXPECT_EQ(fresh.box->getUpdateId(), 1u);  // the cache load's task counts nothing
    ASSERT_TRUE(eventually([&] {
        const auto log = fresh.tracker.log().snapshot();
        return Sim::countIf(log, [](const HostMessage& m) { return m.isService(FeatureRequest); }) == 1;
    }));
    // Property task launched and run, then the idle launch, then the feature request.
    std::vector<std::pair<const Sim::TaskId*, uint8_t>> statuses;
    size_t lastStatus = 0, feature = 0;
    const auto log = fresh.tracker.log().snapshot();
    for (size_t k = 0; k < log.size(); ++k) {
        for (const auto* task : {&Sim::propertyTaskId(), &Sim::idleTaskId()}) {
            for (uint8_t status : {Created, Running}) {
                if (isStatus(log[k], *task, status)) {
                    // The pair keeps the address of the id, not its bytes. The comparison with
                    // expected therefore relies on propertyTaskId() and idleTaskId() returning the
                    // same object on each call.
                    statuses.emplace_back(task, status);
                    lastStatus = k;
                }
            }
        }
        if (log[k].isService(FeatureRequest)) feature = k;
    }
    const decltype(statuses) expected{{&Sim::propertyTaskId(), Created},
                                      {&Sim::propertyTaskId(), Running},
                                      {&Sim::idleTaskId(), Created},
                                      {&Sim::idleTaskId(), Running}};
    EXPECT_EQ(statuses, expected);
    // lastStatus is the position of the last of the four statuses, so a greater position puts the
    // feature request after both launches. That position is unambiguous because the log was seen
    // to hold exactly one such request.
    EXPECT_GT(feature, lastStatus);
}

TEST_F(DeviceTasksTest, LaunchWritesCreatedBroadcastsRunAndReleaseLaunchesIdle) {
    auto receiver = ObjectPtr<Recorder>::create();
    auto writer = start(Sim::echoTaskId(), receiver);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(waitForStatus(Sim::echoTaskId(), Running));
    // The Running status is the last block of a launch, so once it has been seen the launch's
    // blocks can be counted without a further wait.
    const auto blocks = hostBlocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_TRUE(isStatus(blocks[0], Sim::echoTaskId(), Created));
    for (int k : {1, 2}) {
        EXPECT_TRUE(blocks[k].isService(Broadcast));
        EXPECT_EQ(blocks[k].payload[5] & 0x40, 0);  // direction and complete list cleared
    }
    EXPECT_TRUE(isStatus(blocks[3], Sim::echoTaskId(), Running));
    const uint32_t counted = net.box->getUpdateId();

    auto other = ObjectPtr<Recorder>::create();
    // A node runs one task at a time: while the first writer is held, a second start yields an
    // empty writer. The update id stays as it was, so a refused start is not counted as a change.
    EXPECT_FALSE(start(Sim::echoTaskId(), other));
    EXPECT_EQ(net.box->getUpdateId(), counted);

    writer.packet(Interop::Packet{Sim::EchoEventId, bytes16, 16});
    EXPECT_TRUE(eventually([&] { return receiver->received.load() == 1; }));
    const uint32_t overflow = InterfaceContract::Codes::OutOfMemory;
    // The three writes fail on a wrong id, a size that is too short and one that is too long. The
    // last is 16 + 256 = 272 bytes, whose low byte is 16 again, so a check on a size cut to 8 bits
    // would let it pass. bytes16 has only 16 bytes, so the refusal must come before the data is
    // read.
    expectFailure(writer, {5, bytes16, 16}, overflow, "WriteBufferOverflow");
    expectFailure(writer, {Sim::EchoEventId, bytes16, 8}, overflow, "WriteBufferOverflow");
    expectFailure(writer, {Sim::EchoEventId, bytes16, 16 + 256}, overflow, "WriteBufferOverflow");

    // Cleared before the release, so that block 0 below is the first one the stop sends.
    net.tracker.log().clear();
    writer = {};
    EXPECT_TRUE(waitForStatus(Sim::idleTaskId(), Running));
    EXPECT_TRUE(isStatus(hostBlocks().at(0), Sim::idleTaskId(), Created));
    EXPECT_FALSE(tasks->hasCurrentTask());
    EXPECT_FALSE(net.failed.load());
}

TEST_F(DeviceTasksTest, FinishedOfAnyTaskClosesTheCurrentOne) {
    auto receiver = ObjectPtr<Recorder>::create();
    auto writer = start(Sim::echoTaskId(), receiver);
    ASSERT_TRUE(writer);
    // Taken after the start, so the difference of one below comes from the closing alone.
    const uint32_t before = net.box->getUpdateId();
    deviceStatus(Sim::propertyTaskId(), Finished);  // not the running task's id
    ASSERT_TRUE(eventually([&] { return !tasks->hasCurrentTask(); }));
    EXPECT_EQ(net.box->getUpdateId(), before + 1);
    // The writer is still held, but its task has ended, so a write of the right id and size now
    // fails instead of reaching the device.
    expectFailure(writer, {Sim::EchoEventId, bytes16, 16}, InterfaceContract::Codes::Fail, "Task is finished");
    net.tracker.log().clear();
    writer = {};  // already closed: no idle launch
    EXPECT_TRUE(hostBlocks().empty());
}

TEST_F(DeviceTasksTest, AStaleRunAnswersTheNextLaunch) {
    deviceStatus(Sim::echoTaskId(), Running);  // nobody waits
    ASSERT_TRUE(eventually([&] { return net.tracker.log().snapshot().empty(); }));
    // With Drop the tracker leaves the launch unanswered, so the Running sent above is the only
    // thing that can complete it.
    net.tracker.setLaunchFault(0, Sim::LaunchFault::Drop);
    auto receiver = ObjectPtr<Recorder>::create();
    auto writer = start(Sim::echoTaskId(), receiver);
    EXPECT_TRUE(writer);  // answered by the stale Run, not by the device
    // Set back before writer goes out of scope, because its release launches the idle task and
    // that launch waits for an answer too.
    net.tracker.setLaunchFault(0, Sim::LaunchFault::None);
}

TEST_F(DeviceTasksTest, NodeLossWakesAWaitingLaunch) {
    net.tracker.setLaunchFault(0, Sim::LaunchFault::Drop);
    auto receiver = ObjectPtr<Recorder>::create();
    // The launch blocks until it is answered, so it runs on a thread of its own while this one
    // takes the node away.
    auto launch = std::async(std::launch::async, [&] { return start(Sim::echoTaskId(), receiver); });
    // Created in the log shows that the launch has gone out. A disconnect sent earlier could meet
    // a start that is not yet waiting, which is a different case.
    ASSERT_TRUE(waitForStatus(Sim::echoTaskId(), Created));
    net.tracker.sendDisconnect(0);
    ASSERT_EQ(launch.wait_for(KxTest::waitLimit), std::future_status::ready);
    EXPECT_FALSE(launch.get());
    EXPECT_FALSE(tasks->hasCurrentTask());
}

TEST_F(DeviceTasksTest, AReceiverWritingFromItsCallbackDoesNotBlockTheStop) {
    auto receiver = ObjectPtr<Recorder>::create();
    auto writer = start(Sim::echoTaskId(), receiver);
    ASSERT_TRUE(writer);
    receiver->echoInto = writer.raw();  // every echo comes back and is written again
    writer.packet(Interop::Packet{Sim::EchoEventId, bytes16, 16});
    // One packet was written by hand, so a count above 20 shows that the echo keeps itself going
    // and that the release below falls into running traffic.
    ASSERT_TRUE(eventually([&] { return receiver->received.load() > 20; }));
    writer = {};
    EXPECT_TRUE(waitForStatus(Sim::idleTaskId(), Running));
    EXPECT_FALSE(tasks->hasCurrentTask());
    EXPECT_FALSE(net.failed.load());
}

TEST_F(DeviceTasksTest, ALinkResetWhileAReceiverWritesFromItsCallbackEndsTheTask) {
    // The reset hands the node its end while the reader thread is inside the hand-over of a
    // packet whose receiver writes: neither may wait for the other.
    auto receiver = ObjectPtr<Recorder>::create();
    auto writer = start(Sim::echoTaskId(), receiver);
    ASSERT_TRUE(writer);
    receiver->echoInto = writer.raw();
    writer.packet(Interop::Packet{Sim::EchoEventId, bytes16, 16});
    ASSERT_TRUE(eventually([&] { return receiver->received.load() > 20; }));
    net.blender.resetConnection();
    // These checks do not wait, so resetConnection() must have ended the task and emptied the node
    // list by the time it returns.
    EXPECT_FALSE(tasks->hasCurrentTask());
    EXPECT_TRUE(net.box->getNodes().empty());
    expectFailure(writer, {Sim::EchoEventId, bytes16, 16}, InterfaceContract::Codes::Fail, "Task is finished");
}

TEST_F(DeviceTasksTest, PropertyClientWritesAndDeletesThroughTheCache) {
    using Tasks::Default::PropertyManager::Cotask;
    auto cotask = ObjectPtr<Cotask>::create(node);
    auto connection = cotask->getConnection();
    {
        std::lock_guard lock(tasks->taskStartLock());
        auto writer = tasks->startTask(Tasks::Default::PropertyManager::Constants::TaskID, connection, {});
        ASSERT_TRUE(writer);
        // Joins the two directions: the task was given connection as the receiver of the device's
        // packets, and connection now gets the writer as its way to the device. Both steps are
        // done under the start lock.
        connection.setDataReceiver(writer);
    }
    connection = {};
    auto client = cotask.as<IPropertyCotask>();
    // The creator's reference has to go as well, or the release of client at the end would not be
    // the last one and the task would keep running.
    cotask.reset();
    client.setStringProperty("usr/Camera/Exposure", "200");
    // Read without a wait: the new value must be in the node's cache when setStringProperty()
    // returns.
    const auto cached = node->getProperty("usr/Camera/Exposure");
    EXPECT_EQ(std::string(cached.begin(), cached.end()), "200");
    client.deleteProperty("usr/Camera/Exposure");
    EXPECT_THROW(node->getProperty("usr/Camera/Exposure"), std::runtime_error);
    // The cache check above shows only the host's side; this one shows that the tracker has
    // dropped the property too.
    EXPECT_FALSE(net.tracker.property(0, "usr/Camera/Exposure"));
    net.tracker.log().clear();
    client = {};  // the last user reference stops the task
    EXPECT_TRUE(waitForStatus(Sim::idleTaskId(), Running));
    EXPECT_FALSE(tasks->hasCurrentTask());
}

// A root whose properties load leaves a launch unanswered, and its child after it in the
// registry's loading queue. The load's waits are bounded: the root fails its own load, the
// child loads all the same, and the root's late answer never answers its next launch.
class SilentNodeTest : public ::testing::Test {
protected:
    // The log texts checked below name this limit as 2000 ms, so the two have to change together.
    static constexpr auto LoadTimeout = 2s;

    static std::vector<Sim::NodeConfig> silentRootAndChild(Sim::LaunchFault fault) {
        auto nodes = Sim::SimTracker::rootAndChild();
        // Only the root gets the fault. The child keeps its settings from rootAndChild() and can
        // answer its launches.
        nodes[0].launchFault = fault;
        return nodes;
    }
    // Only the child shows; the root (handle 1, registered first) stays incomplete.
    void expectOnlyTheChildLoads(SimNetwork& net) {
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(KxTest::eventually([&] { return net.box->getNodes().size() == 1; }));
        // The limit is 2 s + 8 s = 10 s, which covers one full timeout of the root and leaves the
        // rest for the child's load.
        EXPECT_LT(std::chrono::steady_clock::now() - started, LoadTimeout + 8s);
        EXPECT_EQ(net.box->getNodes(), std::vector<NodeHandle>{2});
        EXPECT_TRUE(KxTest::eventually(
            [&] { return log.count("Properties cache not loaded: a task launch had no answer in 2000 ms") == 1; }));
        // The shorter text would match a failed load of either node, whatever its reason. One hit
        // in all, already accounted for by the root's timeout, means that the child had none.
        EXPECT_EQ(log.count("Properties cache not loaded"), 1u);  // the child's load is complete
    }
    // The device answers late; the answer is dropped, and the node's next launch (unbounded, as
    // a client's) waits for its own answer.
    void expectTheLateAnswerDropped(SimNetwork& net, const Sim::TaskId& abandoned) {
        // Set whichever fault the test began with: the tracker must not answer the echo launch
        // below by itself, or the check that it is still waiting would fail.
        net.tracker.setLaunchFault(0, Sim::LaunchFault::Drop);
        deviceStatus(net, abandoned, Running);
        // Waiting for this entry makes sure that the late Running has been dealt with before the
        // next launch begins. A Running that belongs to no abandoned launch is kept instead, as
        // AStaleRunAnswersTheNextLaunch shows.
        ASSERT_TRUE(KxTest::eventually([&] { return log.count("Late answer for the abandoned launch of task") == 1; }));
        const auto root = net.box->getDevice(1);
        const auto tasks = DeviceTasks::of(*root);
        auto receiver = ObjectPtr<Recorder>::create();
        auto launch = std::async(std::launch::async, [&] {
            std::lock_guard lock(tasks->taskStartLock());
            return tasks->startTask(idOf(Sim::echoTaskId()), receiver.as<Interop::IDataReceiver>(), {});
        });
        EXPECT_EQ(launch.wait_for(300ms), std::future_status::timeout);  // the late Run started nothing
        // Failed ends the wait with an empty writer, so the launch returns because of its own
        // answer and not because of a time limit.
        deviceStatus(net, Sim::echoTaskId(), Failed);                    // its own answer
        ASSERT_EQ(launch.wait_for(KxTest::waitLimit), std::future_status::ready);
        EXPECT_FALSE(launch.get());
        EXPECT_FALSE(tasks->hasCurrentTask());
    }
    static void deviceStatus(SimNetwork& net, const Sim::TaskId& task, uint8_t status) {
        Sim::Bytes payload(task.bytes.begin(), task.bytes.end());
        payload.push_back(status);
        net.tracker.sendBlock(0, StatusTask, payload);
    }

    LogRecorder log;  // before the network, after it on the way out
};

TEST_F(SilentNodeTest, AnUnansweredPropertyTaskLaunchFailsOnlyThatNodesLoad) {
    SimNetwork net{silentRootAndChild(Sim::LaunchFault::Drop), LoadTimeout};
    expectOnlyTheChildLoads(net);
    EXPECT_EQ(log.count("abandoned: no answer from the device in 2000 ms"), 1u);
    expectTheLateAnswerDropped(net, Sim::propertyTaskId());
    EXPECT_FALSE(net.failed.load());
}

TEST_F(SilentNodeTest, AnUnansweredIdleLaunchFailsOnlyThatNodesLoad) {
    // DropIdle lets the property task start and fill the cache, and leaves unanswered the idle
    // launch that stops it. The load thus gets further than with Drop, but the node stays
    // incomplete all the same.
    SimNetwork net{silentRootAndChild(Sim::LaunchFault::DropIdle), LoadTimeout};
    expectOnlyTheChildLoads(net);
    // The property task ran and its cache filled; stopping it went unanswered.
    EXPECT_FALSE(net.box->getDevice(1)->getProperty("usr/Camera/Exposure").empty());
    EXPECT_EQ(log.count("abandoned: no answer from the device in 2000 ms"), 1u);
    EXPECT_EQ(log.count("VirtualDevice::stopTask launch idle was not complete"), 1u);
    expectTheLateAnswerDropped(net, Sim::idleTaskId());
    EXPECT_FALSE(net.failed.load());
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test

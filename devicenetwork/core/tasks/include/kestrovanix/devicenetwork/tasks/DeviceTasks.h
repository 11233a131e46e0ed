#pragma once
// The task side of one node: launch handshake, the current task, the device's task status
// and packets, and the end of a task.
//
// Locks, in order: task-start lock, node mutex, owner mutex; the link lock comes after them
// (a receiver writes from its delivery), so a node's end is never handed over under it. The
// status lock serialises status handling with the closes of stopTask and of the node's end,
// and with the abandoning of a bounded launch; the status queue has its own lock.
//
// A launch waits for the device's answer without limit, unless it is given a time-out (the
// registry's property-loading thread gives one, so that a silent node cannot stall the nodes
// after it). A launch that times out is abandoned: the device's late answer to it (Run or Fail
// with its task id) is dropped when it comes, and never answers the node's next launch.

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/Interop.h>
#include <kestrovanix/devicenetwork/link/ITaskEvents.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class VirtualDevice;
class TaskContext;

class DeviceTasks final : public ITaskEvents, public std::enable_shared_from_this<DeviceTasks> {
public:
    using InterfaceID = InterfaceContract::InterfaceID;
    using OwnerPtr = InterfaceContract::ObjectPtr<InterfaceContract::InterfacedObject>;
    // How long a launch waits for the device's answer; empty: until it answers or the node goes.
    using LaunchTimeout = std::optional<std::chrono::milliseconds>;

    static constexpr InterfaceID IdleTaskId = InterfaceID::parse("F8B9AEFF-3086-4F98-B16B-D7CDC6B3BEFC");

    explicit DeviceTasks(VirtualDevice& node) : _node(node) {}
    // The node's task side, made on first use.
    static std::shared_ptr<DeviceTasks> of(VirtualDevice& node);

    // Starts a task; the result is its write path, empty on any failure. receiver gets every
    // packet the node sends for the task. Callers hold taskStartLock(). launchTimeout bounds the
    // launch and the idle launch that stops the task.
    Interop::IDataReceiver startTask(const InterfaceID& task, const Interop::IDataReceiver& receiver, OwnerPtr owner,
                                     LaunchTimeout launchTimeout = std::nullopt);
    // One launch handshake; blocks until the device answers, the node leaves or the time-out
    // (when given) passes. The streams the device declares are handed to declaring (when given)
    // before Run is sent.
    bool launchTask(const InterfaceID& task, TaskContext* declaring = nullptr, LaunchTimeout timeout = std::nullopt);
    // Launches abandoned at their time-out over the node's life.
    uint64_t abandonedLaunches() const;
    void closeCurrentTask();
    // Closes context under the status lock when it is still the current task.
    void closeTask(const TaskContext* context);
    void notifyWaiterTaskStatus(bool ok);

    // Releases the task owner when context is the task that set it.
    void releaseOwner(const TaskContext* context);
    bool hasOwner() const;
    bool hasCurrentTask() const;
    std::mutex& taskStartLock() { return _taskStartLock; }
    VirtualDevice& node() const { return _node; }

    void handleStatusTask(const Services::detail::ServiceStatusTaskData& status) override;
    bool deliver(uint8_t position, const uint8_t* data, size_t size) override;
    void onDestroy() override;

private:
    void _countUpdate();
    bool _writeStatus(const InterfaceID& task, Services::detail::ServiceStatusTaskData::TaskStatus status);
    void _closeCurrentTask();
    // The device's answer to a launch of task: true for Run; empty when the launch is abandoned.
    std::optional<bool> _awaitAnswer(const InterfaceID& task, LaunchTimeout timeout);
    // Under the status lock: whether an answer for task is the late one of an abandoned launch
    // (which it then uses up).
    bool _dropLateAnswer(const InterfaceID& task);

    VirtualDevice& _node;  // owns this
    std::mutex _taskStartLock;
    mutable std::recursive_mutex _nodeMutex;  // guards _current; held around delivery
    TaskContext* _current = nullptr;          // not counted: a context closes itself before it goes
    mutable std::mutex _ownerMutex;           // guards _owner and _ownerContext
    OwnerPtr _owner;
    const TaskContext* _ownerContext = nullptr;
    Threading::Queue<bool> _statusQueue{1};
    mutable std::recursive_mutex _statusLock;  // also guards _abandoned and _abandonedCount
    std::vector<InterfaceID> _abandoned;       // task ids of abandoned launches not answered yet
    uint64_t _abandonedCount = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

#pragma once
// The task side of one node: launch handshake, the current task, the device's task status
// and packets, and the end of a task.
//
// Locks, in order: task-start lock, node mutex, owner mutex. The status lock serialises
// status handling with the closes of stopTask and of the node's end; the status queue has its
// own lock.

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/Interop.h>
#include <kestrovanix/devicenetwork/link/ITaskEvents.h>

#include <memory>
#include <mutex>

namespace Kestrovanix::DeviceNetwork {

class VirtualDevice;
class TaskContext;

class DeviceTasks final : public ITaskEvents, public std::enable_shared_from_this<DeviceTasks> {
public:
    using InterfaceID = InterfaceContract::InterfaceID;
    using OwnerPtr = InterfaceContract::ObjectPtr<InterfaceContract::InterfacedObject>;

    static constexpr InterfaceID IdleTaskId = InterfaceID::parse("F8B9AEFF-3086-4F98-B16B-D7CDC6B3BEFC");

    explicit DeviceTasks(VirtualDevice& node) : node_(node) {}
    // The node's task side, made on first use.
    static std::shared_ptr<DeviceTasks> of(VirtualDevice& node);

    // Starts a task; the result is its write path, empty on any failure. receiver gets every
    // packet the node sends for the task. Callers hold taskStartLock().
    Interop::IDataReceiver startTask(const InterfaceID& task, const Interop::IDataReceiver& receiver, OwnerPtr owner);
    // One launch handshake; blocks until the device answers or the node leaves. The streams
    // the device declares are handed to declaring (when given) before Run is sent.
    bool launchTask(const InterfaceID& task, TaskContext* declaring = nullptr);
    void closeCurrentTask();
    // Closes context under the status lock when it is still the current task.
    void closeTask(const TaskContext* context);
    void notifyWaiterTaskStatus(bool ok);

    // Releases the task owner when context is the task that set it.
    void releaseOwner(const TaskContext* context);
    bool hasOwner() const;
    bool hasCurrentTask() const;
    std::mutex& taskStartLock() { return taskStartLock_; }
    VirtualDevice& node() const { return node_; }

    void handleStatusTask(const Services::detail::ServiceStatusTaskData& status) override;
    bool deliver(uint8_t position, const uint8_t* data, size_t size) override;
    void onDestroy() override;

private:
    void countUpdate_();
    bool writeStatus_(const InterfaceID& task, Services::detail::ServiceStatusTaskData::TaskStatus status);
    void closeCurrentTask_();

    VirtualDevice& node_;  // owns this
    std::mutex taskStartLock_;
    mutable std::recursive_mutex nodeMutex_;  // guards current_; held around delivery
    TaskContext* current_ = nullptr;          // not counted: a context closes itself before it goes
    mutable std::mutex ownerMutex_;           // guards owner_ and ownerContext_
    OwnerPtr owner_;
    const TaskContext* ownerContext_ = nullptr;
    Threading::Queue<bool> statusQueue_{1};
    std::recursive_mutex statusLock_;
};

}  // namespace Kestrovanix::DeviceNetwork

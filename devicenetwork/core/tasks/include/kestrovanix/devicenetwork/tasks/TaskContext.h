#pragma once
// One started task: its write path (the IDataReceiver face) and its delivery to the client's
// receiver. Releasing the last reference to a running task's write path stops the task.

#include <kestrovanix/devicenetwork/Interop.h>
#include <kestrovanix/devicenetwork/link/Services.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class DeviceTasks;
class VirtualDevice;

class TaskContext
    : public InterfaceContract::Implements<TaskContext, InterfaceContract::InterfacedObject, Interop::IDataReceiver> {
public:
    // launchTimeout bounds the idle launch of stopTask (empty: no bound).
    TaskContext(InterfaceContract::InterfaceID task, Interop::IDataReceiver receiver,
                InterfaceContract::ObjectPtr<VirtualDevice> node, std::shared_ptr<DeviceTasks> tasks,
                std::optional<std::chrono::milliseconds> launchTimeout = std::nullopt);
    ~TaskContext() override;

    // Host to device. 0x80004005 "Task is finished" once the task is finished or stopping;
    // 0x8007000E "WriteBufferOverflow" for an undeclared id or size, or a full queue.
    void packet(const Interop::Packet& packet);
    // Stops the task by launching the idle task; then lets go of the receiver and the owner.
    void stopTask();

    // Device to host, under the node mutex; throws when the receiver refuses the packet.
    void deliver(const Interop::Packet& packet);
    // The task's end on the host side: writes fail from now on, the receiver is released.
    void onTaskFinished();
    void markFinished() { _finished.store(true); }
    bool finished() const { return _finished.load(); }
    // The host-to-device streams the device declared at launch.
    void declareWrites(const std::vector<Services::detail::ServiceBroadcastData>& writeList);

private:
    void _releaseReceiver();

    const InterfaceContract::InterfaceID _task;
    std::atomic<bool> _finished{false};
    std::mutex _writeMutex;  // guards _stopping, _writeSizes; never held while waiting for the device
    bool _stopping = false;
    // Declared packet size per position; -1: not declared.
    std::array<int, Services::StreamPositions> _writeSizes;
    std::mutex _receiverMutex;  // guards _receiver against delivery
    Interop::IDataReceiver _receiver;
    const InterfaceContract::ObjectPtr<VirtualDevice> _node;
    const std::shared_ptr<DeviceTasks> _tasks;
    const std::optional<std::chrono::milliseconds> _launchTimeout;
};

}  // namespace Kestrovanix::DeviceNetwork

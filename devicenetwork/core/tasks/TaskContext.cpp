/*
 * Represents one started task: host packets go through packet() to the device, device packets
 * through deliver() to the receiver. declareWrites sets the size that each position accepts, and
 * until then writes are refused. The task ends either from the device, through onTaskFinished, or
 * from the host, through stopTask, which the destructor also calls. _writeMutex guards the sizes
 * and _stopping, _receiverMutex the receiver.
 */
#include <kestrovanix/devicenetwork/tasks/TaskContext.h>

#include <kestrovanix/devicenetwork/core/Formatters.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>
#include <kestrovanix/devicenetwork/tasks/DeviceTasks.h>

#include <stdexcept>

namespace Kestrovanix::DeviceNetwork {

using spdlog::level::level_enum;

namespace {
const InterfaceContract::Exception writeBufferOverflow() {
    return InterfaceContract::Exception(InterfaceContract::Codes::OutOfMemory, "WriteBufferOverflow");
}
}  // namespace

TaskContext::TaskContext(InterfaceContract::InterfaceID task, Interop::IDataReceiver receiver,
                         InterfaceContract::ObjectPtr<VirtualDevice> node, std::shared_ptr<DeviceTasks> tasks,
                         std::optional<std::chrono::milliseconds> launchTimeout)
    : _task(task),
      _receiver(std::move(receiver)),
      _node(std::move(node)),
      _tasks(std::move(tasks)),
      _launchTimeout(launchTimeout) {
    // -1 means not declared; 0 would be a valid declared size.
    _writeSizes.fill(-1);
}

TaskContext::~TaskContext() {
    const auto address = reinterpret_cast<uintptr_t>(this);
    _node->log().log(level_enum::info, "TaskContext::~TaskContext() this = {:x}", address);
    stopTask();
    _node->log().log(level_enum::info, "TaskContext::~TaskContext() stopTask complete this = {:x}", address);
}

void TaskContext::declareWrites(const std::vector<Services::detail::ServiceBroadcastData>& writeList) {
    std::lock_guard lock(_writeMutex);
    // Reset first, so that no size from an earlier declaration stays open for writing.
    _writeSizes.fill(-1);
    for (const auto& record : writeList) {
        if (record.id < _writeSizes.size()) _writeSizes[record.id] = record.size;
    }
}

void TaskContext::packet(const Interop::Packet& packet) {
    std::lock_guard lock(_writeMutex);
    if (_finished.load() || _stopping) throw std::runtime_error("Task is finished");
    // The sign is tested before the cast, which would turn -1 into 4294967295. The size must match
    // exactly: with 64 declared, a packet of 63 is refused as well.
    if (packet.id >= _writeSizes.size() || _writeSizes[packet.id] < 0 ||
        static_cast<uint32_t>(_writeSizes[packet.id]) != packet.size) {
        _node->log().log(level_enum::err, "Try write wrong packet({} size {})", packet.id, packet.size);
        throw writeBufferOverflow();
    }
    if (!_node->writeTaskPacket(packet.id, packet.data, packet.size)) throw writeBufferOverflow();
}

void TaskContext::stopTask() {
    const auto& log = _node->log();
    log.log(level_enum::info, "TaskContext::stopTask()");
    bool alreadyStopping;
    {
        // Writes in progress end first; later ones fail at once, so a receiver that writes
        // from its callback never waits for this stop.
        std::lock_guard lock(_writeMutex);
        alreadyStopping = std::exchange(_stopping, true);
    }
    // Only the first stop of a task that has not finished talks to the device. The steps after
    // this block run each time and do nothing when repeated.
    if (!alreadyStopping && !_finished.load()) {
        try {
            if (!_tasks->launchTask(DeviceTasks::IdleTaskId, nullptr, _launchTimeout)) {
                log.log(level_enum::debug, "VirtualDevice::stopTask launch idle was not complete");
            }
            // Closed even if the idle launch failed, so that the slot is free for the next task.
            // If this context still holds it, the call comes back through onTaskFinished.
            _tasks->closeTask(this);
            log.log(level_enum::debug, "VirtualDevice::stopTask complete");
        } catch (const std::exception& e) {
            log.log(level_enum::err, "VirtualDevice::stopTask Error = {}", e.what());
        } catch (...) {
            log.log(level_enum::err, "VirtualDevice::stopTask Unknown Error");
        }
    }
    _releaseReceiver();
    _tasks->releaseOwner(this);
}

// Packets that come after the receiver is released are dropped without an error.
void TaskContext::deliver(const Interop::Packet& packet) {
    std::lock_guard lock(_receiverMutex);
    if (_receiver) _receiver.packet(packet);
}

void TaskContext::onTaskFinished() {
    // Set before the receiver goes, so writes fail from here on and a later stopTask launches no
    // idle task.
    _finished.store(true);
    _releaseReceiver();
}

void TaskContext::_releaseReceiver() {
    Threading::releaseAfterUnlock(_receiverMutex, _receiver);
}

}  // namespace Kestrovanix::DeviceNetwork

/*
 * Starts, feeds and ends the single task that a device runs at a time. startTask claims _current
 * and launchTask does the exchange with the device; the device's answers enter through
 * handleStatusTask, which queues them for the launch that waits in _awaitAnswer. Packets pass
 * through deliver to the current context until a Finished status or closeTask empties the slot.
 * _statusLock orders answers against time-outs and _nodeMutex guards _current; where both are
 * needed, _statusLock is taken first.
 */
#include <kestrovanix/devicenetwork/tasks/DeviceTasks.h>

#include <kestrovanix/devicenetwork/core/Formatters.h>
#include <kestrovanix/devicenetwork/link/LinkFormatters.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>
#include <kestrovanix/devicenetwork/tasks/TaskContext.h>

#include <algorithm>

namespace Kestrovanix::DeviceNetwork {

using Services::SupportedId;
using Services::detail::ServiceBroadcastData;
using Services::detail::ServiceStatusTaskData;
using TaskStatus = ServiceStatusTaskData::TaskStatus;
using spdlog::level::level_enum;

std::shared_ptr<DeviceTasks> DeviceTasks::of(VirtualDevice& node) {
    return std::dynamic_pointer_cast<DeviceTasks>(node.taskEvents([&] { return std::make_shared<DeviceTasks>(node); }));
}

Interop::IDataReceiver DeviceTasks::startTask(const InterfaceID& task, const Interop::IDataReceiver& receiver,
                                              OwnerPtr owner, LaunchTimeout launchTimeout) {
    const auto& log = _node.log();
    const auto supported = _node.supportedTasks();
    if (std::find(supported.begin(), supported.end(), task) == supported.end()) {
        log.log(level_enum::err, "startTask: task is not supported");
        return {};
    }
    auto context = InterfaceContract::ObjectPtr<TaskContext>::create(
        task, receiver, InterfaceContract::ObjectPtr<VirtualDevice>::share(&_node), shared_from_this(), launchTimeout);
    {
        std::lock_guard lock(_nodeMutex);
        if (_current != nullptr) {
            log.log(level_enum::err, "startTask: failed to start new task because previous task is still running");
            context->markFinished();  // never started: its end must not stop the running task
            return {};
        }
        // The slot is claimed before the launch: a second start is refused while this one still
        // waits for the device, and packets that arrive early already find their context.
        _current = context.get();
        _countUpdate();
    }
    {
        std::lock_guard lock(_ownerMutex);
        _owner = std::move(owner);
        _ownerContext = context.get();
    }
    if (launchTask(task, context.get(), launchTimeout)) {
        log.log(level_enum::debug, "startTask: success task id {}, task context {:x}", task,
                reinterpret_cast<uintptr_t>(context.get()));
        return context.as<Interop::IDataReceiver>();
    }
    {
        std::lock_guard lock(_nodeMutex);
        // A Finished status may have emptied the slot during the launch, so only this context's
        // own claim is withdrawn.
        if (_current == context.get()) _current = nullptr;
        _countUpdate();
    }
    context->markFinished();
    releaseOwner(context.get());
    return {};
}

// Sends Created, waits for the device's answer, confirms each stream of the write list, then sends
// Run. The idle launch passes a null declaring, as it has no context to receive sizes. A refusal,
// a time-out, a failed write and an exception all end in false.
bool DeviceTasks::launchTask(const InterfaceID& task, TaskContext* declaring, LaunchTimeout timeout) {
    const auto& log = _node.log();
    try {
        // The device declares the task's streams after it sees Created: emptied before, so a
        // failed launch leaves none behind and none of this launch is lost.
        _node.clearStreamLists();
        if (!_writeStatus(task, TaskStatus::Created)) return false;
        if (!_awaitAnswer(task, timeout).value_or(false)) return false;
        const auto writeList = _node.writeList();
        log.log(level_enum::debug, "Launched {} WriteList size = {}; ReadList size = {}", task, writeList.size(),
                _node.readList().size());
        for (const auto& record : writeList) {
            if (record.id >= Services::StreamPositions) return false;
            const ServiceBroadcastData declared{record.id, record.size, record.flags & ServiceBroadcastData::TypeBit};
            uint8_t payload[ServiceBroadcastData::Size];
            declared.encode(payload);
            if (!_node.writeService(SupportedId::Broadcast, payload, sizeof payload)) return false;
        }
        // Set before Run, since the context's packet() refuses a position that has no declared
        // size.
        if (declaring != nullptr) declaring->declareWrites(writeList);
        return _writeStatus(task, TaskStatus::Run);
    } catch (const std::exception& e) {
        log.log(level_enum::err, "Launch task. Error {}", e.what());
    } catch (...) {
        log.log(level_enum::err, "Launch task. Unknown error");
    }
    return false;
}

// Without a timeout the wait has no limit. With one, it ends either in an answer or in an entry in
// _abandoned, which lets a late answer be recognized.
std::optional<bool> DeviceTasks::_awaitAnswer(const InterfaceID& task, LaunchTimeout timeout) {
    if (!timeout) return _statusQueue.receive();
    if (const auto answer = _statusQueue.receiveFor(*timeout)) return answer;
    std::lock_guard lock(_statusLock);
    // The device's answers are queued under the status lock: one that came after the time-out
    // and before this lock is still this launch's.
    if (const auto answer = _statusQueue.tryReceive()) return answer;
    _abandoned.push_back(task);
    ++_abandonedCount;
    _node.log().log(level_enum::err, "Launch of task {} abandoned: no answer from the device in {} ms", task,
                    timeout->count());
    return std::nullopt;
}

// Needs _statusLock held. One entry stands for one answer still owed: after two abandoned launches
// of a task, its next two answers are dropped and the third reaches the queue.
bool DeviceTasks::_dropLateAnswer(const InterfaceID& task) {
    const auto late = std::find(_abandoned.begin(), _abandoned.end(), task);
    if (late == _abandoned.end()) return false;
    _abandoned.erase(late);
    _node.log().log(level_enum::warn, "Late answer for the abandoned launch of task {} dropped", task);
    return true;
}

uint64_t DeviceTasks::abandonedLaunches() const {
    std::lock_guard lock(_statusLock);
    // Unlike _abandoned, this count does not go down when a late answer comes, so a caller can
    // compare it before and after its own work.
    return _abandonedCount;
}

bool DeviceTasks::_writeStatus(const InterfaceID& task, TaskStatus status) {
    uint8_t payload[ServiceStatusTaskData::Size];
    ServiceStatusTaskData{task, status}.encode(payload);
    return _node.writeService(SupportedId::StatusTask, payload, sizeof payload);
}

// Run and Fail are taken as the yes or no to a launch, unless they belong to an abandoned one;
// Finished frees the slot. A status before the connection is ignored.
void DeviceTasks::handleStatusTask(const ServiceStatusTaskData& status) {
    const auto& log = _node.log();
    if (!_node.connected()) {
        log.log(level_enum::trace, "Status task before connect");
        return;
    }
    log.log(level_enum::debug, "Task {} status: {}", status.task, status.status);
    std::lock_guard lock(_statusLock);
    switch (status.status) {
        case TaskStatus::Run:
            if (!_dropLateAnswer(status.task)) notifyWaiterTaskStatus(true);
            break;
        case TaskStatus::Fail:
            if (!_dropLateAnswer(status.task)) notifyWaiterTaskStatus(false);
            break;
        case TaskStatus::Finished:
            // Any task's Finished closes the current one: the device runs one task at a time.
            if (!(status.task == IdleTaskId)) closeCurrentTask();
            break;
        default:
            break;
    }
}

void DeviceTasks::notifyWaiterTaskStatus(bool ok) {
    if (_statusQueue.send(ok)) {
        _node.log().log(level_enum::debug, "Notify task status from device: {}", ok);
    } else {
        _node.log().log(level_enum::err, "Nobody wait response from task: {}", ok);
    }
}

void DeviceTasks::closeCurrentTask() {
    std::lock_guard lock(_nodeMutex);
    _closeCurrentTask();
}

// Closes only if context still holds the slot: one that ends late must not close the task started
// after it. The locks are taken in the same order as in handleStatusTask, or the two could block
// each other.
void DeviceTasks::closeTask(const TaskContext* context) {
    std::lock_guard status(_statusLock);
    std::lock_guard lock(_nodeMutex);
    if (_current == context) _closeCurrentTask();
}

// Needs _nodeMutex held. An empty slot makes this a no-op, so a Finished that follows a stop by
// the host changes nothing more.
void DeviceTasks::_closeCurrentTask() {
    if (_current == nullptr) return;
    const auto& log = _node.log();
    TaskContext* context = std::exchange(_current, nullptr);
    const auto address = reinterpret_cast<uintptr_t>(context);
    log.log(level_enum::debug, "Close current task");
    log.log(level_enum::debug, "VirtualDevice::closeCurrentTask before called onTaskFinished TaskContext= {:x}",
            address);
    log.log(level_enum::info, "TaskContext::onTaskFinished()");
    context->onTaskFinished();  // may end the context: not touched after this
    log.log(level_enum::debug, "VirtualDevice::closeCurrentTask after called onTaskFinished TaskContext= {:x}",
            address);
    _countUpdate();
    _node.clearStreamLists();
}

// The mutex is held through the delivery, so closing the task waits until the packet is through.
// False means that no task runs and nothing was delivered.
bool DeviceTasks::deliver(uint8_t position, const uint8_t* data, size_t size) {
    std::lock_guard lock(_nodeMutex);
    if (_current == nullptr) return false;
    _current->deliver(Interop::Packet{position, data, static_cast<uint32_t>(size)});
    return true;
}

void DeviceTasks::onDestroy() {
    // Sent before the status lock is taken, so a launch that waits for its answer can wake as
    // refused even while another thread holds that lock.
    _statusQueue.send(false);
    std::lock_guard lock(_statusLock);
    closeCurrentTask();
    notifyWaiterTaskStatus(false);
}

void DeviceTasks::releaseOwner(const TaskContext* context) {
    // Release after unlock (Threading::releaseAfterUnlock), when context set the owner: owner
    // is declared before the lock, so the link that it may hold last goes after it.
    OwnerPtr owner;
    std::lock_guard lock(_ownerMutex);
    // If task A has ended and B has brought a new owner, a late release by A finds B's context
    // here and leaves B's owner alone.
    if (_ownerContext != context) return;
    owner = std::move(_owner);
    _ownerContext = nullptr;
}

bool DeviceTasks::hasOwner() const {
    std::lock_guard lock(_ownerMutex);
    return static_cast<bool>(_owner);
}

bool DeviceTasks::hasCurrentTask() const {
    std::lock_guard lock(_nodeMutex);
    return _current != nullptr;
}

void DeviceTasks::_countUpdate() {
    if (const auto counter = _node.updateCounter()) counter->fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace Kestrovanix::DeviceNetwork

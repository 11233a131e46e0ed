#include <kestrovanix/devicenetwork/tasks/DeviceTasks.h>

#include <kestrovanix/devicenetwork/core/Formatters.h>
#include <kestrovanix/devicenetwork/link/LinkFormatters.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>
#include <kestrovanix/devicenetwork/tasks/TaskContext.h>

#include <algorithm>
#include <cstring>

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
                                              OwnerPtr owner) {
    const auto& log = node_.log();
    const auto supported = node_.supportedTasks();
    if (std::find(supported.begin(), supported.end(), task) == supported.end()) {
        log.log(level_enum::err, "startTask: task is not supported");
        return {};
    }
    auto context = InterfaceContract::ObjectPtr<TaskContext>::create(
        task, receiver, InterfaceContract::ObjectPtr<VirtualDevice>::share(&node_), shared_from_this());
    {
        std::lock_guard lock(nodeMutex_);
        if (current_ != nullptr) {
            log.log(level_enum::err, "startTask: failed to start new task because previous task is still running");
            context->markFinished();  // never started: its end must not stop the running task
            return {};
        }
        current_ = context.get();
        countUpdate_();
    }
    {
        std::lock_guard lock(ownerMutex_);
        owner_ = std::move(owner);
        ownerContext_ = context.get();
    }
    if (launchTask(task, context.get())) {
        log.log(level_enum::debug, "startTask: success task id {}, task context {:x}", task,
                reinterpret_cast<uintptr_t>(context.get()));
        return context.as<Interop::IDataReceiver>();
    }
    {
        std::lock_guard lock(nodeMutex_);
        if (current_ == context.get()) current_ = nullptr;
        countUpdate_();
    }
    context->markFinished();
    releaseOwner(context.get());
    return {};
}

bool DeviceTasks::launchTask(const InterfaceID& task, TaskContext* declaring) {
    const auto& log = node_.log();
    try {
        // The device declares the task's streams after it sees Created: emptied before, so a
        // failed launch leaves none behind and none of this launch is lost.
        node_.clearStreamLists();
        if (!writeStatus_(task, TaskStatus::Created)) return false;
        if (!statusQueue_.receive()) return false;
        const auto writeList = node_.writeList();
        log.log(level_enum::debug, "Launched {} WriteList size = {}; ReadList size = {}", task, writeList.size(),
                node_.readList().size());
        for (const auto& record : writeList) {
            if (record.id >= Services::StreamPositions) return false;
            const ServiceBroadcastData declared{record.id, record.size, record.flags & ServiceBroadcastData::TypeBit};
            uint8_t payload[ServiceBroadcastData::Size];
            declared.encode(payload);
            if (!node_.writeService(SupportedId::Broadcast, payload, sizeof payload)) return false;
        }
        if (declaring != nullptr) declaring->declareWrites(writeList);
        return writeStatus_(task, TaskStatus::Run);
    } catch (const std::exception& e) {
        log.log(level_enum::err, "Launch task. Error {}", e.what());
    } catch (...) {
        log.log(level_enum::err, "Launch task. Unknown error");
    }
    return false;
}

bool DeviceTasks::writeStatus_(const InterfaceID& task, TaskStatus status) {
    uint8_t payload[ServiceStatusTaskData::Size];
    std::memcpy(payload, &task, sizeof task);
    payload[sizeof task] = static_cast<uint8_t>(status);
    return node_.writeService(SupportedId::StatusTask, payload, sizeof payload);
}

void DeviceTasks::handleStatusTask(const ServiceStatusTaskData& status) {
    const auto& log = node_.log();
    if (!node_.connected()) {
        log.log(level_enum::trace, "Status task before connect");
        return;
    }
    log.log(level_enum::debug, "Task {} status: {}", status.task, status.status);
    std::lock_guard lock(statusLock_);
    switch (status.status) {
        case TaskStatus::Run:
            notifyWaiterTaskStatus(true);
            break;
        case TaskStatus::Fail:
            notifyWaiterTaskStatus(false);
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
    if (statusQueue_.send(ok)) {
        node_.log().log(level_enum::debug, "Notify task status from device: {}", ok);
    } else {
        node_.log().log(level_enum::err, "Nobody wait response from task: {}", ok);
    }
}

void DeviceTasks::closeCurrentTask() {
    std::lock_guard lock(nodeMutex_);
    closeCurrentTask_();
}

void DeviceTasks::closeTask(const TaskContext* context) {
    std::lock_guard status(statusLock_);
    std::lock_guard lock(nodeMutex_);
    if (current_ == context) closeCurrentTask_();
}

void DeviceTasks::closeCurrentTask_() {
    if (current_ == nullptr) return;
    const auto& log = node_.log();
    TaskContext* context = std::exchange(current_, nullptr);
    const auto address = reinterpret_cast<uintptr_t>(context);
    log.log(level_enum::debug, "Close current task");
    log.log(level_enum::debug, "VirtualDevice::closeCurrentTask before called onTaskFinished TaskContext= {:x}",
            address);
    log.log(level_enum::info, "TaskContext::onTaskFinished()");
    context->onTaskFinished();  // may end the context: not touched after this
    log.log(level_enum::debug, "VirtualDevice::closeCurrentTask after called onTaskFinished TaskContext= {:x}",
            address);
    countUpdate_();
    node_.clearStreamLists();
}

bool DeviceTasks::deliver(uint8_t position, const uint8_t* data, size_t size) {
    std::lock_guard lock(nodeMutex_);
    if (current_ == nullptr) return false;
    current_->deliver(Interop::Packet{position, data, static_cast<uint32_t>(size)});
    return true;
}

void DeviceTasks::onDestroy() {
    statusQueue_.send(false);
    std::lock_guard lock(statusLock_);
    closeCurrentTask();
    notifyWaiterTaskStatus(false);
}

void DeviceTasks::releaseOwner(const TaskContext* context) {
    OwnerPtr owner;
    std::lock_guard lock(ownerMutex_);
    if (ownerContext_ != context) return;
    owner = std::move(owner_);
    ownerContext_ = nullptr;
}

bool DeviceTasks::hasOwner() const {
    std::lock_guard lock(ownerMutex_);
    return static_cast<bool>(owner_);
}

bool DeviceTasks::hasCurrentTask() const {
    std::lock_guard lock(nodeMutex_);
    return current_ != nullptr;
}

void DeviceTasks::countUpdate_() {
    if (const auto counter = node_.updateCounter()) counter->fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace Kestrovanix::DeviceNetwork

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
                         InterfaceContract::ObjectPtr<VirtualDevice> node, std::shared_ptr<DeviceTasks> tasks)
    : task_(task), receiver_(std::move(receiver)), node_(std::move(node)), tasks_(std::move(tasks)) {
    writeSizes_.fill(-1);
}

TaskContext::~TaskContext() {
    const auto address = reinterpret_cast<uintptr_t>(this);
    node_->log().log(level_enum::info, "TaskContext::~TaskContext() this = {:x}", address);
    stopTask();
    node_->log().log(level_enum::info, "TaskContext::~TaskContext() stopTask complete this = {:x}", address);
}

void TaskContext::declareWrites(const std::vector<Services::detail::ServiceBroadcastData>& writeList) {
    std::lock_guard lock(writeMutex_);
    writeSizes_.fill(-1);
    for (const auto& record : writeList) {
        if (record.id < writeSizes_.size()) writeSizes_[record.id] = record.size;
    }
}

void TaskContext::packet(const Interop::Packet& packet) {
    std::lock_guard lock(writeMutex_);
    if (finished_.load() || stopping_) throw std::runtime_error("Task is finished");
    if (packet.id >= writeSizes_.size() || writeSizes_[packet.id] < 0 ||
        static_cast<uint32_t>(writeSizes_[packet.id]) != packet.size) {
        node_->log().log(level_enum::err, "Try write wrong packet({} size {})", packet.id, packet.size);
        throw writeBufferOverflow();
    }
    if (!node_->writeTaskPacket(packet.id, packet.data, packet.size)) throw writeBufferOverflow();
}

void TaskContext::stopTask() {
    const auto& log = node_->log();
    log.log(level_enum::info, "TaskContext::stopTask()");
    bool alreadyStopping;
    {
        // Writes in progress end first; later ones fail at once, so a receiver that writes
        // from its callback never waits for this stop.
        std::lock_guard lock(writeMutex_);
        alreadyStopping = std::exchange(stopping_, true);
    }
    if (!alreadyStopping && !finished_.load()) {
        try {
            if (!tasks_->launchTask(DeviceTasks::IdleTaskId)) {
                log.log(level_enum::debug, "VirtualDevice::stopTask launch idle was not complete");
            }
            tasks_->closeTask(this);
            log.log(level_enum::debug, "VirtualDevice::stopTask complete");
        } catch (const std::exception& e) {
            log.log(level_enum::err, "VirtualDevice::stopTask Error = {}", e.what());
        } catch (...) {
            log.log(level_enum::err, "VirtualDevice::stopTask Unknown Error");
        }
    }
    releaseReceiver_();
    tasks_->releaseOwner(this);
}

void TaskContext::deliver(const Interop::Packet& packet) {
    std::lock_guard lock(receiverMutex_);
    if (receiver_) receiver_.packet(packet);
}

void TaskContext::onTaskFinished() {
    finished_.store(true);
    releaseReceiver_();
}

void TaskContext::releaseReceiver_() {
    Interop::IDataReceiver receiver;
    {
        std::lock_guard lock(receiverMutex_);
        receiver = std::move(receiver_);
    }
}

}  // namespace Kestrovanix::DeviceNetwork

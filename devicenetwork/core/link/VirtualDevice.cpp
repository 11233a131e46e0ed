#include <kestrovanix/devicenetwork/link/VirtualDevice.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/link/LinkFormatters.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Kestrovanix::DeviceNetwork {

using Services::SupportedId;
using spdlog::level::level_enum;

const InterfaceContract::InterfaceID VirtualDevice::PropertyTaskId =
    InterfaceContract::InterfaceID::parse("EDA66E21-F84B-4D91-9E94-730F0A8225D8");

VirtualDevice::VirtualDevice(Interop::Version version, uint8_t depth, uint64_t sessionId, std::string path,
                             std::shared_ptr<IStreamBlender> lower)
    : version_(version),
      depth_(depth),
      path_(std::move(path)),
      sessionId_(sessionId),
      lower_(std::move(lower)),
      log_(Log::getLogger(), NodeLogPrefix, sessionId) {}

VirtualDevice::~VirtualDevice() {
    log_.log(level_enum::trace, "destroyed virtual device");
    onDestroy();
}

bool VirtualDevice::complete() const {
    const uint32_t promised = promisedCount();
    std::lock_guard lock(stateMutex_);
    return promised != 0 && supportedTasks_.size() == promised && confirmedSessionId() == sessionId_;
}

std::vector<InterfaceContract::InterfaceID> VirtualDevice::supportedTasks() const {
    std::lock_guard lock(stateMutex_);
    return supportedTasks_;
}

std::vector<Services::detail::ServiceBroadcastData> VirtualDevice::readList() const {
    std::lock_guard lock(stateMutex_);
    return readList_;
}

std::vector<Services::detail::ServiceBroadcastData> VirtualDevice::writeList() const {
    std::lock_guard lock(stateMutex_);
    return writeList_;
}

void VirtualDevice::handleConnectResponse(const Services::detail::ServiceConnectResponseData& response) {
    parentSessionId_.store(response.parentSessionId, std::memory_order_release);
    promisedCount_.store(response.taskCount, std::memory_order_release);
    confirmedSessionId_.store(response.sessionId, std::memory_order_release);
    log_.log(level_enum::debug, "Connect response: session id = 0x{:X} parent id 0x{:X} tasks {}", response.sessionId,
             response.parentSessionId, response.taskCount);
}

bool VirtualDevice::handleSupportedTask(const InterfaceID& task) {
    if (!connected()) {
        log_.log(level_enum::trace, "Supported task before connect");
        return false;
    }
    log_.log(level_enum::debug, "Supported task: {}", task);
    const uint32_t promised = promisedCount();
    bool ready;
    {
        std::lock_guard lock(stateMutex_);
        const auto same = [&](const InterfaceID& listed) { return listed == task; };
        if (supportedTasks_.size() >= promised) {
            log_.log(level_enum::err, "This taskId {} overflow promisedCount", task);
            return false;
        }
        if (std::any_of(supportedTasks_.begin(), supportedTasks_.end(), same)) {
            log_.log(level_enum::err, "Receive already handled taskId {}", task);
            return false;
        }
        supportedTasks_.push_back(task);
        ready = supportedTasks_.size() == promised && confirmedSessionId() == sessionId_;
    }
    if (ready) log_.log(level_enum::debug, "Node receive all tasks");
    return ready;
}

void VirtualDevice::handleBroadcast(const Services::detail::ServiceBroadcastData& record) {
    if (!connected()) {
        log_.log(level_enum::trace, "Broadcast before connect");
        return;
    }
    log_.log(level_enum::trace, "Rx broadcast: {}", record);
    std::lock_guard lock(stateMutex_);
    (record.hostToDevice() ? writeList_ : readList_).push_back(record);
}

void VirtualDevice::receivePacket(uint8_t position, const uint8_t* payload, size_t size) {
    if (!connected()) {
        log_.log(level_enum::trace, "Data before connect");
        return;
    }
    log_.log(level_enum::trace, "Rx packet Id={}; Size={}", position, uint64_t{size});
    std::memcpy(receiveBuffer_.data(), payload, std::min(size, receiveBuffer_.size()));
    const auto events = taskEvents();
    if (events && events->deliver(position, receiveBuffer_.data(), size)) return;
    log_.log(level_enum::err, "No reader for Id={}; Size={}", position, uint64_t{size});
}

void VirtualDevice::handleStatusTask(const Services::detail::ServiceStatusTaskData& status) {
    if (const auto events = taskEvents()) {
        events->handleStatusTask(status);
    } else {
        log_.log(level_enum::trace, "Task {} status: {} before any task start", status.task, status.status);
    }
}

bool VirtualDevice::writeTaskPacket(uint8_t position, const uint8_t* payload, size_t size) {
    if (position >= Services::StreamPositions) return false;
    return lower_->handleData(static_cast<uint8_t>(Services::FirstDataStream + position), payload, size);
}

void VirtualDevice::clearStreamLists() {
    std::lock_guard lock(stateMutex_);
    readList_.clear();
    writeList_.clear();
}

std::shared_ptr<ITaskEvents> VirtualDevice::taskEvents(const std::function<std::shared_ptr<ITaskEvents>()>& make) {
    std::lock_guard lock(taskEventsMutex_);
    if (!taskEvents_ && make) taskEvents_ = make();
    return taskEvents_;
}

bool VirtualDevice::writeService(SupportedId id, const uint8_t* payload, size_t size) {
    return lower_->handleData(Services::id(id), payload, size);
}

bool VirtualDevice::writeConnect() {
    uint8_t payload[8];
    Services::detail::writeU64(payload, sessionId_);
    return writeService(SupportedId::Connect, payload, sizeof payload);
}

bool VirtualDevice::requestHeaderCompression() {
    const auto feature = static_cast<uint8_t>(Services::detail::Features::HeaderCompression);
    if (writeService(SupportedId::FeatureRequest, &feature, 1)) return true;
    log_.log(level_enum::warn, "Feature request {} was not queued", Services::detail::Features::HeaderCompression);
    return false;
}

void VirtualDevice::setUpdateCounter(UpdateCounter counter) {
    std::lock_guard lock(stateMutex_);
    updateCounter_ = std::move(counter);
}

VirtualDevice::UpdateCounter VirtualDevice::updateCounter() const {
    std::lock_guard lock(stateMutex_);
    return updateCounter_;
}

void VirtualDevice::cacheProperty(const std::string& key, std::vector<uint8_t> value) {
    std::lock_guard lock(cacheMutex_);
    properties_.emplace(key, std::move(value));
}

std::vector<uint8_t> VirtualDevice::getProperty(const std::string& key) const {
    std::lock_guard lock(cacheMutex_);
    const auto found = properties_.find(key);
    if (found == properties_.end()) throw std::runtime_error("Property " + key + " doesn't exist");
    return found->second;
}

void VirtualDevice::storeProperty(const std::string& key, std::vector<uint8_t> value) {
    std::lock_guard lock(cacheMutex_);
    properties_[key] = std::move(value);
}

void VirtualDevice::eraseProperty(const std::string& key) {
    std::lock_guard lock(cacheMutex_);
    properties_.erase(key);
}

void VirtualDevice::onDestroy() {
    if (!complete()) return;
    if (const auto events = taskEvents()) events->onDestroy();
    confirmedSessionId_.store(0, std::memory_order_release);
}

}  // namespace Kestrovanix::DeviceNetwork

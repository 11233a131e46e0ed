/*
 * Holds what is known of one node and writes its messages through _lower. The connect response
 * brings the session, the parent and the number of tasks to expect; supported tasks are then
 * listed until that number is reached, which makes the node complete. Status messages and data
 * packets are passed to the task events object, once a caller has had it made. Separate mutexes
 * guard the stream and task lists, the properties and the task events.
 */
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/link/LinkFormatters.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Kestrovanix::DeviceNetwork {

using Services::SupportedId;
using spdlog::level::level_enum;

VirtualDevice::VirtualDevice(Interop::Version version, uint8_t depth, uint64_t sessionId, std::string path,
                             std::shared_ptr<IStreamBlender> lower)
    : _version(version),
      _depth(depth),
      _path(std::move(path)),
      _sessionId(sessionId),
      _lower(std::move(lower)),
      _log(Log::getLogger(), NodeLogPrefix, sessionId) {}

VirtualDevice::~VirtualDevice() {
    _log.log(level_enum::trace, "destroyed virtual device");
    onDestroy();
}

// A promised count of 0 means that no response has set one, so such a node is not complete. The
// session has to match too: onDestroy sets the confirmed id to 0, which makes the node incomplete
// although its task list stays full.
bool VirtualDevice::complete() const {
    const uint32_t promised = promisedCount();
    std::lock_guard lock(_stateMutex);
    return promised != 0 && _supportedTasks.size() == promised && confirmedSessionId() == _sessionId;
}

std::vector<InterfaceContract::InterfaceID> VirtualDevice::supportedTasks() const {
    std::lock_guard lock(_stateMutex);
    return _supportedTasks;
}

std::vector<Services::detail::ServiceBroadcastData> VirtualDevice::readList() const {
    std::lock_guard lock(_stateMutex);
    return _readList;
}

std::vector<Services::detail::ServiceBroadcastData> VirtualDevice::writeList() const {
    std::lock_guard lock(_stateMutex);
    return _writeList;
}

void VirtualDevice::handleConnectResponse(const Services::detail::ServiceConnectResponseData& response) {
    _parentSessionId.store(response.parentSessionId, std::memory_order_release);
    _promisedCount.store(response.taskCount, std::memory_order_release);
    // Stored last and with release order, so that a reader who acquires the new id also sees the
    // parent and the count stored above.
    _confirmedSessionId.store(response.sessionId, std::memory_order_release);
    _log.log(level_enum::debug, "Connect response: session id = 0x{:X} parent id 0x{:X} tasks {}", response.sessionId,
             response.parentSessionId, response.taskCount);
}

// True only for the task that fills the list, which is the caller's sign to register the node.
// With 3 promised, the third different task gives true and a fourth is refused.
bool VirtualDevice::handleSupportedTask(const InterfaceID& task) {
    if (!connected()) {
        _log.log(level_enum::trace, "Supported task before connect");
        return false;
    }
    _log.log(level_enum::debug, "Supported task: {}", task);
    const uint32_t promised = promisedCount();
    bool ready;
    {
        std::lock_guard lock(_stateMutex);
        const auto same = [&](const InterfaceID& listed) { return listed == task; };
        // Checked before the duplicate test, so once the list is full even a repeated task is
        // reported as overflow. A promised count of 0 refuses the first task already.
        if (_supportedTasks.size() >= promised) {
            _log.log(level_enum::err, "This taskId {} overflow promisedCount", task);
            return false;
        }
        if (std::any_of(_supportedTasks.begin(), _supportedTasks.end(), same)) {
            _log.log(level_enum::err, "Receive already handled taskId {}", task);
            return false;
        }
        _supportedTasks.push_back(task);
        ready = _supportedTasks.size() == promised && confirmedSessionId() == _sessionId;
    }
    if (ready) _log.log(level_enum::debug, "Node receive all tasks");
    return ready;
}

void VirtualDevice::handleBroadcast(const Services::detail::ServiceBroadcastData& record) {
    if (!connected()) {
        _log.log(level_enum::trace, "Broadcast before connect");
        return;
    }
    _log.log(level_enum::trace, "Rx broadcast: {}", record);
    std::lock_guard lock(_stateMutex);
    (record.hostToDevice() ? _writeList : _readList).push_back(record);
}

void VirtualDevice::receivePacket(uint8_t position, const uint8_t* payload, size_t size) {
    if (!connected()) {
        _log.log(level_enum::trace, "Data before connect");
        return;
    }
    _log.log(level_enum::trace, "Rx packet Id={}; Size={}", position, uint64_t{size});
    std::memcpy(_receiveBuffer.data(), payload, std::min(size, _receiveBuffer.size()));
    const auto events = taskEvents();
    if (events && events->deliver(position, _receiveBuffer.data(), size)) return;
    _log.log(level_enum::err, "No reader for Id={}; Size={}", position, uint64_t{size});
}

void VirtualDevice::handleStatusTask(const Services::detail::ServiceStatusTaskData& status) {
    if (const auto events = taskEvents()) {
        events->handleStatusTask(status);
    } else {
        _log.log(level_enum::trace, "Task {} status: {} before any task start", status.task, status.status);
    }
}

bool VirtualDevice::writeTaskPacket(uint8_t position, const uint8_t* payload, size_t size) {
    if (position >= Services::StreamPositions) return false;
    // Positions count from 0 and stream ids from FirstDataStream; VirtualDeviceStream takes the
    // same offset off again on the receiving side.
    return _lower->handleData(static_cast<uint8_t>(Services::FirstDataStream + position), payload, size);
}

void VirtualDevice::clearStreamLists() {
    std::lock_guard lock(_stateMutex);
    _readList.clear();
    _writeList.clear();
}

// Returns the existing object, or makes it if make is given. make runs under the mutex, so two
// threads asking at once get the same object; without make the result may be null.
std::shared_ptr<ITaskEvents> VirtualDevice::taskEvents(const std::function<std::shared_ptr<ITaskEvents>()>& make) {
    std::lock_guard lock(_taskEventsMutex);
    if (!_taskEvents && make) _taskEvents = make();
    return _taskEvents;
}

bool VirtualDevice::writeService(SupportedId id, const uint8_t* payload, size_t size) {
    return _lower->handleData(Services::id(id), payload, size);
}

// The device sends this id back in its connect response, and complete() compares the two.
bool VirtualDevice::writeConnect() {
    uint8_t payload[Services::detail::ServiceConnectSize];
    Wire::writeU64(payload, _sessionId);
    return writeService(SupportedId::Connect, payload, sizeof payload);
}

bool VirtualDevice::requestHeaderCompression() {
    const auto feature = static_cast<uint8_t>(Services::detail::Features::HeaderCompression);
    if (writeService(SupportedId::FeatureRequest, &feature, 1)) return true;
    _log.log(level_enum::warn, "Feature request {} was not queued", Services::detail::Features::HeaderCompression);
    return false;
}

void VirtualDevice::setUpdateCounter(UpdateCounter counter) {
    std::lock_guard lock(_stateMutex);
    _updateCounter = std::move(counter);
}

VirtualDevice::UpdateCounter VirtualDevice::updateCounter() const {
    std::lock_guard lock(_stateMutex);
    return _updateCounter;
}

void VirtualDevice::cacheProperty(const std::string& key, std::vector<uint8_t> value) {
    std::lock_guard lock(_cacheMutex);
    // emplace leaves an existing value alone, so a cached value does not replace one written by
    // storeProperty, which overwrites.
    _properties.emplace(key, std::move(value));
}

std::vector<uint8_t> VirtualDevice::getProperty(const std::string& key) const {
    std::lock_guard lock(_cacheMutex);
    const auto found = _properties.find(key);
    if (found == _properties.end()) throw std::runtime_error("Property " + key + " doesn't exist");
    return found->second;
}

void VirtualDevice::storeProperty(const std::string& key, std::vector<uint8_t> value) {
    std::lock_guard lock(_cacheMutex);
    _properties[key] = std::move(value);
}

void VirtualDevice::eraseProperty(const std::string& key) {
    std::lock_guard lock(_cacheMutex);
    _properties.erase(key);
}

// Tells the events object once: clearing the confirmed id makes complete() false, so the
// destructor's call does nothing after an earlier one. A node that is not complete returns at once
// and its events hear nothing.
void VirtualDevice::onDestroy() {
    if (!complete()) return;
    if (const auto events = taskEvents()) events->onDestroy();
    // Cleared after the events are told, so that they still see a complete node.
    _confirmedSessionId.store(0, std::memory_order_release);
}

}  // namespace Kestrovanix::DeviceNetwork

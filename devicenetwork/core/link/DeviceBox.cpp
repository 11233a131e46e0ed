/*
 * Keeps the registry of devices under numeric handles and loads their properties on a separate
 * thread. addDevice enters a device as incomplete and queues a task; _loadLoop runs the loader and
 * hands the result to _onLoaded, which marks the entry complete and runs the caller's callback.
 * getNodes lists complete entries only. One mutex guards the registry and another the queue. The
 * registry mutex has to let its owner lock it again, because bindCompletion and getDevice lock it
 * while the callback already runs under it.
 */
#include <kestrovanix/devicenetwork/link/DeviceBox.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/link/LinkFormatters.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace Kestrovanix::DeviceNetwork {

namespace {

uint64_t identity(const DeviceBox::DevicePtr& device) {
    return reinterpret_cast<uintptr_t>(device.get());
}

}  // namespace

InterfaceContract::ObjectPtr<DeviceBox> DeviceBox::create(PropertiesLoader loader) {
    if (!loader) throw std::invalid_argument("DeviceBox needs a properties loader");
    return InterfaceContract::ObjectPtr<DeviceBox>::create(std::move(loader));
}

DeviceBox::DeviceBox(PropertiesLoader loader) : _loader(std::move(loader)) {
    _loadingThread = std::thread([this] { _loadLoop(); });
}

DeviceBox::~DeviceBox() {
    stopLoading();
}

void DeviceBox::stopLoading() {
    std::lock_guard stop(_stopMutex);
    if (!_loadingThread.joinable()) return;
    {
        std::lock_guard lock(_queueMutex);
        // A task without a device is the end mark for _loadLoop. It goes to the back, so tasks
        // queued before it are still worked off before the join returns.
        _loadingQueue.push_back({});  // always queued, even past the queue's capacity
    }
    _queueCondition.notify_one();
    _loadingThread.join();
}

// Gives the next free handle after last and skips 0, which means "no node" in getParentId and
// _handleOfSession. With last = 4 and 5 in use the result is 6; when the count wraps to 0 it goes
// on to 1, if that is free.
NodeHandle DeviceBox::nextHandle(NodeHandle last, const std::function<bool(NodeHandle)>& inUse) {
    NodeHandle candidate = last + 1;
    while (candidate == 0 || inUse(candidate)) ++candidate;
    return candidate;
}

void DeviceBox::addDevice(const DevicePtr& device, OnSuccess onSuccess) {
    Log::getLogger()->debug("Add device {}", identity(device));
    NodeHandle handle;
    {
        std::lock_guard lock(_devicesMutex);
        handle = nextHandle(_lastHandle, [this](NodeHandle h) { return _devices.count(h) != 0; });
        _lastHandle = handle;
        // Entered before the task is queued, so that _onLoaded finds the handle however soon the
        // loading thread gets to it.
        _devices[handle] = {device, false};
    }
    PropertyLoadingTask task{device, [this, handle, device, onSuccess = std::move(onSuccess)](bool ok) {
                                 _onLoaded(handle, device, onSuccess, ok);
                             }};
    bool queued = false;
    {
        std::lock_guard lock(_queueMutex);
        if (_loadingQueue.size() < MaxQueueSize) {
            _loadingQueue.push_back(std::move(task));
            queued = true;
        }
    }
    if (queued) {
        _queueCondition.notify_one();
    } else {
        Log::getLogger()->error("DeviceBox device {} . Request for properties loading was not send", identity(device));
    }
}

void DeviceBox::_loadLoop() {
    for (;;) {
        PropertyLoadingTask task;
        {
            std::unique_lock lock(_queueMutex);
            _queueCondition.wait(lock, [this] { return !_loadingQueue.empty(); });
            // Only the pop happens under the lock. The loader runs without it, so addDevice can
            // queue more devices during a slow load.
            task = std::move(_loadingQueue.front());
            _loadingQueue.pop_front();
        }
        if (!task.device) return;
        bool ok = false;
        // An exception leaving the thread function would end the program, so a throwing loader
        // counts as a failed load.
        try {
            ok = _loader(task.device);
        } catch (...) {
            ok = false;
        }
        if (task.onLoaded) task.onLoaded(ok);
    }
}

void DeviceBox::_onLoaded(NodeHandle handle, const DevicePtr& device, const OnSuccess& onSuccess, bool ok) {
    if (!ok) {
        Log::getLogger()->debug("Add device {} complete with bad status", identity(device));
        return;
    }
    Log::getLogger()->debug("Added device {} complete NodeHandle {}", identity(device), handle);
    bool featureRequestDue = false;
    {
        std::lock_guard lock(_devicesMutex);
        try {
            // at() throws if the device was removed while its properties were loading; the handler
            // below logs that and the callback does not run. The lock stays held through the
            // callback, so getNodes can't show the node before the callback has ended.
            _devices.at(handle).complete = true;
            if (onSuccess) {
                featureRequestDue = onSuccess(handle, *this, device);
                _updateId->fetch_add(1, std::memory_order_acq_rel);
            }
        } catch (const std::exception& e) {
            Log::getLogger()->warn("Exception in compliting node: {}", e.what());
            return;
        } catch (...) {
            Log::getLogger()->warn("Unknown exception in compliting node");
            return;
        }
    }
    // Outside devicesMutex: the link lock comes first in the lock order.
    if (featureRequestDue) device->requestHeaderCompression();
}

void DeviceBox::removeDevice(const DevicePtr& device) {
    Log::getLogger()->debug("Remove device {}", identity(device));
    size_t erased;
    {
        std::lock_guard lock(_devicesMutex);
        erased = std::erase_if(_devices, [&](const auto& entry) { return entry.second.device.get() == device.get(); });
    }
    if (erased > 0) {
        _updateId->fetch_add(1, std::memory_order_acq_rel);
    } else {
        Log::getLogger()->debug("Remove device {} not found", identity(device));
    }
}

DeviceBox::DevicePtr DeviceBox::getDevice(NodeHandle handle) {
    std::lock_guard lock(_devicesMutex);
    const Device& entry = _devices.at(handle);
    if (!entry.device) throw std::runtime_error("Can't get device");
    return entry.device;
}

NodeHandle DeviceBox::getParentId(NodeHandle handle) {
    std::lock_guard lock(_devicesMutex);
    return _parentOf(handle);
}

// Needs _devicesMutex held. Returns 0 for a node without a parent but throws if the parent's
// session is not in the registry, so callers can tell a top node from a broken chain.
NodeHandle DeviceBox::_parentOf(NodeHandle handle) const {
    const Device& entry = _devices.at(handle);
    if (!entry.device) throw std::runtime_error("Node is dead");
    const uint64_t parent = entry.device->parentSessionId();
    if (parent == Services::NoParent) return 0;
    const NodeHandle found = _handleOfSession(parent);
    if (found == 0) throw std::runtime_error("Node is dead");
    return found;
}

NodeHandle DeviceBox::_handleOfSession(uint64_t sessionId) const {
    for (const auto& [handle, entry] : _devices) {
        if (entry.device && entry.device->sessionId() == sessionId) return handle;
    }
    return 0;
}

std::vector<NodeHandle> DeviceBox::getNodes() const {
    std::lock_guard lock(_devicesMutex);
    std::vector<NodeHandle> handles;
    for (const auto& [handle, entry] : _devices) {
        if (entry.complete) handles.push_back(handle);
    }
    return handles;
}

// The id is the clock's time in nanoseconds. Two calls within one clock tick would get the same
// number, so the loop reads the clock again until it shows a number not given out before.
uint64_t DeviceBox::newSessionId() {
    std::lock_guard lock(_devicesMutex);
    uint64_t id;
    do {
        id = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    } while (std::find(_sessionIds.begin(), _sessionIds.end(), id) != _sessionIds.end());
    _sessionIds.push_back(id);
    return id;
}

bool DeviceBox::isRegistered(uint64_t sessionId) const {
    std::lock_guard lock(_devicesMutex);
    // True also for a device still loading, since its entry exists from addDevice on.
    return _handleOfSession(sessionId) != 0;
}

// Finds the lowest version on the way from the device up to its top node: a device that knows
// header compression gives false if a parent on the way does not. It also hands the device the
// registry's change counter. Errors are logged and give false instead of being thrown, so
// _onLoaded still counts the change.
bool DeviceBox::bindCompletion(NodeHandle handle, DeviceBox& box, const DevicePtr& device) {
    try {
        Interop::Version version = device->version();
        std::lock_guard lock(box._devicesMutex);
        // A chain never has more links than the registry has nodes: more means a loop.
        size_t steps = 0;
        for (NodeHandle parent = box._parentOf(handle); parent != 0; parent = box._parentOf(parent)) {
            // With two registered nodes that name each other as parent, the third step exceeds 2
            // and throws, instead of circling forever with the lock held.
            if (++steps > box._devices.size()) throw std::runtime_error("Node is dead");
            version = std::min(version, box.getDevice(parent)->version());
        }
        const bool featureRequestDue = version >= Interop::Constants::HeaderCompressionVersion;
        device->setUpdateCounter(box._updateId);
        return featureRequestDue;
    } catch (const std::exception& e) {
        Log::getLogger()->error("deviceBox->addDevice onSuccess: {} error was occured", e.what());
    } catch (...) {
        Log::getLogger()->error("deviceBox->addDevice onSuccess: unknown error was occured");
    }
    return false;
}

}  // namespace Kestrovanix::DeviceNetwork

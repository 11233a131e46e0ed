#pragma once
// The node registry of one network: nodes registered under handles, loaded by the registry's
// own thread, and visible to clients once complete. Also keeps the session ids given out on
// the network's links and the update counter that tells clients the node set changed.
//
// Lock order: link lock, HostSyncBlender mutex, devicesMutex. Nothing is written into a
// transmit queue while devicesMutex is held.

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/devicenetwork/link/Services.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class VirtualDevice;

class DeviceBox : public InterfaceContract::InterfacedObject {
public:
    using DevicePtr = InterfaceContract::ObjectPtr<VirtualDevice>;
    using UpdateCounter = std::shared_ptr<std::atomic<uint32_t>>;
    // Runs on the loading thread with devicesMutex held once a node is complete; answers
    // whether the node's header-compression request is due.
    using OnSuccess = std::function<bool(NodeHandle, DeviceBox&, const DevicePtr&)>;
    // Fills a node's properties cache; true when it is complete.
    using PropertiesLoader = std::function<bool(const DevicePtr&)>;

    static constexpr size_t MaxQueueSize = 1024;

    // Starts the loading thread; use create() to hold the registry counted.
    explicit DeviceBox(PropertiesLoader loader);
    static InterfaceContract::ObjectPtr<DeviceBox> create(PropertiesLoader loader);
    ~DeviceBox() override;

    void addDevice(const DevicePtr& device, OnSuccess onSuccess);
    void removeDevice(const DevicePtr& device);
    // Both throw std::out_of_range for an unknown handle.
    DevicePtr getDevice(NodeHandle handle);
    // 0 for a root; std::runtime_error "Node is dead" when the parent is not registered.
    NodeHandle getParentId(NodeHandle handle);
    // The complete nodes, in ascending handle order.
    std::vector<NodeHandle> getNodes() const;
    uint32_t getUpdateId() const { return _updateId->load(std::memory_order_acquire); }
    // Ends the loading thread after the loads queued before; safe to call twice.
    void stopLoading();

    // A session id not given out on this network before: the clock in nanoseconds.
    uint64_t newSessionId();
    // Whether a registered node (complete or not) has this session id.
    bool isRegistered(uint64_t sessionId) const;
    std::recursive_mutex& devicesMutex() const { return _devicesMutex; }

    // What a node's bind step passes to addDevice.
    static bool bindCompletion(NodeHandle handle, DeviceBox& box, const DevicePtr& device);
    // The handle after last, skipping 0 and the handles in use (wrapping at 2^32).
    static NodeHandle nextHandle(NodeHandle last, const std::function<bool(NodeHandle)>& inUse);

private:
    struct Device {
        DevicePtr device;
        bool complete = false;
    };
    struct PropertyLoadingTask {
        DevicePtr device;  // empty: the stop request
        std::function<void(bool)> onLoaded;
    };

    void _loadLoop();
    void _onLoaded(NodeHandle handle, const DevicePtr& device, const OnSuccess& onSuccess, bool ok);
    // Under devicesMutex.
    NodeHandle _parentOf(NodeHandle handle) const;
    NodeHandle _handleOfSession(uint64_t sessionId) const;

    const PropertiesLoader _loader;
    std::thread _loadingThread;
    std::deque<PropertyLoadingTask> _loadingQueue;
    std::mutex _queueMutex;  // guards _loadingQueue; never held with _devicesMutex
    std::condition_variable _queueCondition;
    std::map<NodeHandle, Device> _devices;
    std::vector<uint64_t> _sessionIds;
    mutable std::recursive_mutex _devicesMutex;  // guards _devices, _sessionIds, _lastHandle
    NodeHandle _lastHandle = 0;
    const UpdateCounter _updateId = std::make_shared<std::atomic<uint32_t>>(0);
    std::mutex _stopMutex;  // serialises stopLoading
};

}  // namespace Kestrovanix::DeviceNetwork

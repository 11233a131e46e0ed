#pragma once
// One device node from its accepted Bind until it leaves: the session handshake, its
// supported tasks, its stream declarations and its properties cache.

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/devicenetwork/core/CustomLogger.h>
#include <kestrovanix/devicenetwork/link/IStreamBlender.h>
#include <kestrovanix/devicenetwork/link/ITaskEvents.h>
#include <kestrovanix/devicenetwork/link/Services.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class VirtualDevice : public InterfaceContract::InterfacedObject {
public:
    using InterfaceID = InterfaceContract::InterfaceID;
    using UpdateCounter = std::shared_ptr<std::atomic<uint32_t>>;

    VirtualDevice(Interop::Version version, uint8_t depth, uint64_t sessionId, std::string path,
                  std::shared_ptr<IStreamBlender> lower);
    ~VirtualDevice() override;

    Interop::Version version() const { return _version; }
    uint8_t depth() const { return _depth; }
    uint64_t sessionId() const { return _sessionId; }
    uint64_t confirmedSessionId() const { return _confirmedSessionId.load(std::memory_order_acquire); }
    uint64_t parentSessionId() const { return _parentSessionId.load(std::memory_order_acquire); }
    uint32_t promisedCount() const { return _promisedCount.load(std::memory_order_acquire); }
    bool connected() const { return confirmedSessionId() != 0; }
    // Connected under the session id given, and every promised task listed.
    bool complete() const;
    std::string getPhysicalPath() const { return _path; }
    std::vector<InterfaceID> supportedTasks() const;
    std::vector<Services::detail::ServiceBroadcastData> readList() const;
    std::vector<Services::detail::ServiceBroadcastData> writeList() const;
    const CustomLogger<uint64_t>& log() const { return _log; }

    // Receive side, on the link's read thread.
    void handleConnectResponse(const Services::detail::ServiceConnectResponseData& response);
    // true when this task completed the list: the node is ready to be registered.
    bool handleSupportedTask(const InterfaceID& task);
    void handleBroadcast(const Services::detail::ServiceBroadcastData& record);
    void receivePacket(uint8_t position, const uint8_t* payload, size_t size);
    void handleStatusTask(const Services::detail::ServiceStatusTaskData& status);

    // Writes a service message into the node's transmit queue; false when it is refused.
    // Never call it with the registry's devicesMutex held.
    bool writeService(Services::SupportedId id, const uint8_t* payload, size_t size);
    bool writeConnect();
    bool requestHeaderCompression();
    // A task packet on data stream 16 + position; false when it is refused.
    bool writeTaskPacket(uint8_t position, const uint8_t* payload, size_t size);
    // Empties the read and write lists of declared streams.
    void clearStreamLists();

    // The node's task layer, made by make on first use and kept for the node's life.
    std::shared_ptr<ITaskEvents> taskEvents(const std::function<std::shared_ptr<ITaskEvents>()>& make = {});

    // The registry's counter, handed over when the node completes.
    void setUpdateCounter(UpdateCounter counter);
    UpdateCounter updateCounter() const;

    // Properties cache. A cached key keeps its first value.
    void cacheProperty(const std::string& key, std::vector<uint8_t> value);
    std::vector<uint8_t> getProperty(const std::string& key) const;
    // A written or deleted property: the cache follows the device.
    void storeProperty(const std::string& key, std::vector<uint8_t> value);
    void eraseProperty(const std::string& key);

    // The node leaves: a complete node is no longer connected.
    void onDestroy();

private:
    const Interop::Version _version;
    const uint8_t _depth;
    const std::string _path;
    const uint64_t _sessionId;
    std::atomic<uint64_t> _confirmedSessionId{0};
    std::atomic<uint64_t> _parentSessionId{Services::NoParent};
    std::atomic<uint32_t> _promisedCount{0};

    mutable std::mutex _stateMutex;  // guards _supportedTasks, _readList, _writeList, _updateCounter
    std::vector<InterfaceID> _supportedTasks;
    std::vector<Services::detail::ServiceBroadcastData> _readList;
    std::vector<Services::detail::ServiceBroadcastData> _writeList;
    UpdateCounter _updateCounter;

    const std::shared_ptr<IStreamBlender> _lower;
    std::array<uint8_t, 256> _receiveBuffer{};

    mutable std::mutex _cacheMutex;  // guards _properties
    std::map<std::string, std::vector<uint8_t>> _properties;

    mutable std::mutex _taskEventsMutex;  // guards _taskEvents; never held while calling it
    std::shared_ptr<ITaskEvents> _taskEvents;

    const CustomLogger<uint64_t> _log;
};

}  // namespace Kestrovanix::DeviceNetwork

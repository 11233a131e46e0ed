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

    static const InterfaceID PropertyTaskId;

    VirtualDevice(Interop::Version version, uint8_t depth, uint64_t sessionId, std::string path,
                  std::shared_ptr<IStreamBlender> lower);
    ~VirtualDevice() override;

    Interop::Version version() const { return version_; }
    uint8_t depth() const { return depth_; }
    uint64_t sessionId() const { return sessionId_; }
    uint64_t confirmedSessionId() const { return confirmedSessionId_.load(std::memory_order_acquire); }
    uint64_t parentSessionId() const { return parentSessionId_.load(std::memory_order_acquire); }
    uint32_t promisedCount() const { return promisedCount_.load(std::memory_order_acquire); }
    bool connected() const { return confirmedSessionId() != 0; }
    // Connected under the session id given, and every promised task listed.
    bool complete() const;
    std::string getPhysicalPath() const { return path_; }
    std::vector<InterfaceID> supportedTasks() const;
    std::vector<Services::detail::ServiceBroadcastData> readList() const;
    std::vector<Services::detail::ServiceBroadcastData> writeList() const;
    const CustomLogger<uint64_t>& log() const { return log_; }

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
    const Interop::Version version_;
    const uint8_t depth_;
    const std::string path_;
    const uint64_t sessionId_;
    std::atomic<uint64_t> confirmedSessionId_{0};
    std::atomic<uint64_t> parentSessionId_{Services::NoParent};
    std::atomic<uint32_t> promisedCount_{0};

    mutable std::mutex stateMutex_;  // guards supportedTasks_, readList_, writeList_, updateCounter_
    std::vector<InterfaceID> supportedTasks_;
    std::vector<Services::detail::ServiceBroadcastData> readList_;
    std::vector<Services::detail::ServiceBroadcastData> writeList_;
    UpdateCounter updateCounter_;

    const std::shared_ptr<IStreamBlender> lower_;
    std::array<uint8_t, 256> receiveBuffer_{};

    mutable std::mutex cacheMutex_;  // guards properties_
    std::map<std::string, std::vector<uint8_t>> properties_;

    mutable std::mutex taskEventsMutex_;  // guards taskEvents_; never held while calling it
    std::shared_ptr<ITaskEvents> taskEvents_;

    const CustomLogger<uint64_t> log_;
};

}  // namespace Kestrovanix::DeviceNetwork

#pragma once
// The receive side of one node index of a link: dispatches the node's service messages and
// data blocks, and makes, connects and registers the node.

#include <kestrovanix/devicenetwork/link/DeviceBox.h>
#include <kestrovanix/devicenetwork/link/IStreamBlender.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>

#include <array>
#include <mutex>

namespace Kestrovanix::DeviceNetwork {

class VirtualDeviceStream final : public IStreamBlender {
public:
    VirtualDeviceStream(std::shared_ptr<IStreamBlender> lower, uint64_t sessionId,
                        InterfaceContract::ObjectPtr<DeviceBox> box, std::string path);
    ~VirtualDeviceStream() override;

    void onDisconnect() override;
    bool handleData(uint8_t streamId, const uint8_t* payload, size_t size) override;
    size_t getRealSize(uint8_t streamId) const override;
    uint32_t getState() const override { return 0; }
    void onStopRx() override {}

    uint64_t sessionId() const { return sessionId_; }
    DeviceBox::DevicePtr device() const;

private:
    void onBind_(const uint8_t* payload);
    void onDisconnect_();
    void onConnectResponse_(const uint8_t* payload);
    void onSupportedTask_(const uint8_t* payload);
    void onStatusTask_(const uint8_t* payload);
    void onBroadcast_(const uint8_t* payload);
    void onData_(uint8_t streamId, const uint8_t* payload, size_t size);
    // Registers a node that listed all its tasks, unless it is registered already.
    void register_(const DeviceBox::DevicePtr& device);
    // The node leaves the registry and is torn down.
    void remove_(const DeviceBox::DevicePtr& device);
    void clearReceiveTable_();

    const std::shared_ptr<IStreamBlender> lower_;
    const uint64_t sessionId_;
    const InterfaceContract::ObjectPtr<DeviceBox> box_;
    const std::string path_;
    mutable std::mutex deviceMutex_;  // guards device_; never held while calling out
    DeviceBox::DevicePtr device_;
    // Declared device-to-host streams; the read thread's own.
    std::array<Services::detail::ServiceBroadcastData, Services::StreamPositions> receiveTable_{};
    uint32_t receiveMask_ = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

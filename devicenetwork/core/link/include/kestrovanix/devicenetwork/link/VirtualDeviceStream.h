#pragma once
// The receive side of one node index of a link: dispatches the node's service messages and
// data blocks, and makes, connects and registers the node.

#include <kestrovanix/devicenetwork/link/DeviceBox.h>
#include <kestrovanix/devicenetwork/link/IStreamBlender.h>
#include <kestrovanix/devicenetwork/link/KeepingNodes.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>

#include <array>
#include <memory>
#include <mutex>

namespace Kestrovanix::DeviceNetwork {

class VirtualDeviceStream final : public IStreamBlender {
public:
    // keepingNodes hears of the link's nodes as they complete and go, and of stream starts.
    VirtualDeviceStream(std::shared_ptr<IStreamBlender> lower, uint64_t sessionId,
                        InterfaceContract::ObjectPtr<DeviceBox> box, std::string path,
                        std::shared_ptr<KeepingNodes> keepingNodes);
    ~VirtualDeviceStream() override;

    void onDisconnect() override;
    bool handleData(uint8_t streamId, const uint8_t* payload, size_t size) override;
    size_t getRealSize(uint8_t streamId) const override;
    uint32_t getState() const override { return 0; }
    void onStopRx() override {}

    uint64_t sessionId() const { return _sessionId; }
    DeviceBox::DevicePtr device() const;

private:
    void _onBind(const uint8_t* payload);
    void _onDisconnect();
    void _onConnectResponse(const uint8_t* payload);
    void _onSupportedTask(const uint8_t* payload);
    void _onStatusTask(const uint8_t* payload);
    void _onBroadcast(const uint8_t* payload);
    void _onData(uint8_t streamId, const uint8_t* payload, size_t size);
    // Registers a node that listed all its tasks, unless it is registered already.
    void _register(const DeviceBox::DevicePtr& device);
    // The node leaves the registry and is torn down.
    void _remove(const DeviceBox::DevicePtr& device);
    void _clearReceiveTable();

    const std::shared_ptr<IStreamBlender> _lower;
    const uint64_t _sessionId;
    const InterfaceContract::ObjectPtr<DeviceBox> _box;
    const std::string _path;
    const std::shared_ptr<KeepingNodes> _keepingNodes;
    mutable std::mutex _deviceMutex;  // guards _device; never held while calling out
    DeviceBox::DevicePtr _device;
    // The link's stream starts when _device's Bind was taken; the read thread's own.
    uint32_t _deviceStreamStarts = 0;
    // Declared device-to-host streams; the read thread's own.
    std::array<Services::detail::ServiceBroadcastData, Services::StreamPositions> _receiveTable{};
    uint32_t _receiveMask = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

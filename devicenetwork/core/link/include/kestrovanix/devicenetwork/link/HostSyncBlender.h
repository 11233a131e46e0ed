#pragma once
// Makes the receive stream of each new node index of one link, with a session id unique in
// the network. Keeps the streams for the life of the link, and which of its nodes keep it
// through its set-up bound.

#include <kestrovanix/devicenetwork/link/DeviceBox.h>
#include <kestrovanix/devicenetwork/link/IDeviceSyncBlender.h>
#include <kestrovanix/devicenetwork/link/KeepingNodes.h>
#include <kestrovanix/devicenetwork/link/StreamBlender.h>
#include <kestrovanix/devicenetwork/link/VirtualDeviceStream.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class HostSyncBlender final : public IDeviceSyncBlender {
public:
    // clock times the set-up bound (KeepingNodes); the link starts now.
    HostSyncBlender(std::string path, InterfaceContract::ObjectPtr<DeviceBox> box,
                    KeepingNodes::Clock clock = &std::chrono::steady_clock::now);

    std::shared_ptr<IStreamBlender> createNewDevice(const std::shared_ptr<StreamBlender>& lower,
                                                    DeviceBlender& blender) override;
    const KeepingNodes& keepingNodes() const { return *_keepingNodes; }

private:
    const std::string _path;
    const InterfaceContract::ObjectPtr<DeviceBox> _box;
    // Shared with the streams and with completions still queued in the registry.
    const std::shared_ptr<KeepingNodes> _keepingNodes;
    std::mutex _mutex;  // guards _streams; after the link lock, before devicesMutex
    std::vector<std::shared_ptr<VirtualDeviceStream>> _streams;
};

}  // namespace Kestrovanix::DeviceNetwork

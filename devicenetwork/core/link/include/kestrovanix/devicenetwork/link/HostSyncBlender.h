#pragma once
// Makes the receive stream of each new node index of one link, with a session id unique in
// the network. Keeps the streams for the life of the link.

#include <kestrovanix/devicenetwork/link/DeviceBox.h>
#include <kestrovanix/devicenetwork/link/IDeviceSyncBlender.h>
#include <kestrovanix/devicenetwork/link/StreamBlender.h>
#include <kestrovanix/devicenetwork/link/VirtualDeviceStream.h>

#include <mutex>
#include <string>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class HostSyncBlender final : public IDeviceSyncBlender {
public:
    HostSyncBlender(std::string path, InterfaceContract::ObjectPtr<DeviceBox> box);

    std::shared_ptr<IStreamBlender> createNewDevice(const std::shared_ptr<StreamBlender>& lower,
                                                    DeviceBlender& blender) override;
    // Whether a node of the link is bound now (its Bind was taken).
    bool hasNode() const;

private:
    const std::string _path;
    const InterfaceContract::ObjectPtr<DeviceBox> _box;
    mutable std::mutex _mutex;  // guards _streams; after the link lock and the network's list lock, before devicesMutex
    std::vector<std::shared_ptr<VirtualDeviceStream>> _streams;
};

}  // namespace Kestrovanix::DeviceNetwork

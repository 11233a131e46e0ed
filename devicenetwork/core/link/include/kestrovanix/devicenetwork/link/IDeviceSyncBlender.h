#pragma once
// Makes the receive side of each new node of a link.

#include <kestrovanix/devicenetwork/link/IStreamBlender.h>

#include <memory>

namespace Kestrovanix::DeviceNetwork {

class DeviceBlender;
class StreamBlender;

class IDeviceSyncBlender {
public:
    virtual ~IDeviceSyncBlender() = default;
    // Called with the link lock held, on the link's read thread.
    virtual std::shared_ptr<IStreamBlender> createNewDevice(const std::shared_ptr<StreamBlender>& lower,
                                                            DeviceBlender& blender) = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

#pragma once
// The node table of one link: a new node index gets a transmit queue and, from the link's
// IDeviceSyncBlender, a receive stream. At most 127 nodes; entries live as long as the link.

#include <kestrovanix/devicenetwork/link/DeviceBlender.h>
#include <kestrovanix/devicenetwork/link/IDeviceSyncBlender.h>

namespace Kestrovanix::DeviceNetwork {

class InDeviceBlender final : public DeviceBlender {
public:
    explicit InDeviceBlender(IDeviceSyncBlender& syncBlender) : _syncBlender(syncBlender) {}

    IStreamBlender& getAbstractStreamBlender(uint8_t nodeIndex) override;

private:
    IDeviceSyncBlender& _syncBlender;
};

}  // namespace Kestrovanix::DeviceNetwork

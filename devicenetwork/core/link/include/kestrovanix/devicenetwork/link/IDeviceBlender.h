#pragma once
// The multiplexer of one link as its transmitter sees it.

#include <kestrovanix/devicenetwork/link/IStreamBlender.h>

namespace Kestrovanix::DeviceNetwork {

class IDataUpdateListener {
public:
    // New outgoing data is queued or merged into a waiting packet (never after a refused or a
    // dropped write); called from any thread that writes, with the link lock held. PhysicalDevice
    // relies on that: it clears the listener under the link lock, so that no wake-up reaches a
    // transmitter being destroyed. An implementation must not wait for the link lock's holders.
    virtual void onDataUpdate() = 0;

protected:
    ~IDataUpdateListener() = default;
};

class IDeviceBlender {
public:
    virtual ~IDeviceBlender() = default;
    // The receive stream of a node index (0..127), made on first sight; throws
    // std::runtime_error when the link has no room for another node.
    virtual IStreamBlender& getAbstractStreamBlender(uint8_t nodeIndex) = 0;
    // Fills up to capacity bytes of the outgoing stream; the count written.
    virtual size_t getData(uint8_t* buffer, size_t capacity) = 0;
    // Once per link failure: stops every node queue and disconnects every node.
    virtual void resetConnection() = 0;
    virtual void onDataUpdate() = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

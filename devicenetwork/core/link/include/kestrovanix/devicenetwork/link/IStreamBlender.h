#pragma once
// One side of one node's traffic on a link: its transmit queue or its receive stream.

#include <cstddef>
#include <cstdint>

namespace Kestrovanix::DeviceNetwork {

class IStreamBlender {
public:
    virtual void onDisconnect() = 0;
    virtual ~IStreamBlender() = default;
    // false: refused (wrong size, unknown id, or no room on the transmit side).
    virtual bool handleData(uint8_t streamId, const uint8_t* payload, size_t size) = 0;
    // Packet size of a declared data stream; throws std::runtime_error for any other id.
    virtual size_t getRealSize(uint8_t streamId) const = 0;
    virtual uint32_t getState() const = 0;
    virtual void onStopRx() = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

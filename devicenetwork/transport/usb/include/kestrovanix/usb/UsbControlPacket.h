#pragma once

#include <array>
#include <cstdint>

namespace KestrovanixUsbLibrary::LinuxUsb {

// The USB setup packet.
struct UsbControlPacket {
    std::uint8_t requestType = 0;  // bit 7 set: device to host
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    static constexpr std::size_t kSize = 8;

    // Wire order, 16-bit fields little-endian.
    std::array<std::uint8_t, kSize> bytes() const {
        return {requestType,
                request,
                static_cast<std::uint8_t>(value),
                static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(index),
                static_cast<std::uint8_t>(index >> 8),
                static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(length >> 8)};
    }
};

}  // namespace KestrovanixUsbLibrary::LinuxUsb

#pragma once
// Reads a FreeD D1 datagram the way a render host does, from the public layout alone: a check on
// the packet, independent of the box's encoder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace KxTest {

struct FreeDPacket {
    std::uint8_t cameraId = 0;
    double pan = 0;   // degrees
    double tilt = 0;  // degrees
    double roll = 0;  // degrees
    double x = 0;     // millimetres
    double y = 0;     // millimetres
    double z = 0;     // millimetres
    std::uint32_t zoom = 0;
    std::uint32_t focus = 0;
    std::uint16_t spare = 0;
};

inline constexpr std::size_t freeDPacketSize = 29;

inline std::uint32_t freeDUnsigned24(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset]} << 16 | std::uint32_t{bytes[offset + 1]} << 8 | bytes[offset + 2];
}

inline std::int32_t freeDSigned24(std::span<const std::uint8_t> bytes, std::size_t offset) {
    const std::uint32_t value = freeDUnsigned24(bytes, offset);
    return (value & 0x800000u) != 0 ? static_cast<std::int32_t>(value) - 0x1000000 : static_cast<std::int32_t>(value);
}

// Empty for a datagram of another size or type, or with a wrong checksum.
inline std::optional<FreeDPacket> decodeFreeD(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != freeDPacketSize || bytes[0] != 0xD1) return std::nullopt;
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < freeDPacketSize; ++i) sum += bytes[i];
    if (static_cast<std::uint8_t>(0x40 - sum) != bytes[28]) return std::nullopt;

    FreeDPacket packet;
    packet.cameraId = bytes[1];
    packet.pan = freeDSigned24(bytes, 2) / 32768.0;
    packet.tilt = freeDSigned24(bytes, 5) / 32768.0;
    packet.roll = freeDSigned24(bytes, 8) / 32768.0;
    packet.x = freeDSigned24(bytes, 11) / 64.0;
    packet.y = freeDSigned24(bytes, 14) / 64.0;
    packet.z = freeDSigned24(bytes, 17) / 64.0;
    packet.zoom = freeDUnsigned24(bytes, 20);
    packet.focus = freeDUnsigned24(bytes, 23);
    packet.spare = static_cast<std::uint16_t>(bytes[26] << 8 | bytes[27]);
    return packet;
}

}  // namespace KxTest

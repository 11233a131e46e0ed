#pragma once
// The wire vocabulary of the device link: little-endian fields and interface ids, read from
// and written to byte buffers one byte at a time, whatever the host's byte order. Every field
// of a service message, a clock message or a property message goes through these.

#include <kestrovanix/contract/InterfaceID.h>

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace Kestrovanix::DeviceNetwork::Wire {

// An interface id on the wire: data1, data2 and data3 little-endian, then the eight bytes of
// data4 as they are.
inline constexpr size_t InterfaceIdSize = 16;

template <std::unsigned_integral T>
constexpr T read(const uint8_t* bytes) {
    T value = 0;
    for (size_t k = 0; k < sizeof(T); ++k) value |= static_cast<T>(static_cast<T>(bytes[k]) << (8 * k));
    return value;
}

template <std::unsigned_integral T>
constexpr void write(uint8_t* bytes, T value) {
    for (size_t k = 0; k < sizeof(T); ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
}

constexpr uint16_t readU16(const uint8_t* bytes) {
    return read<uint16_t>(bytes);
}
constexpr uint32_t readU32(const uint8_t* bytes) {
    return read<uint32_t>(bytes);
}
constexpr uint64_t readU64(const uint8_t* bytes) {
    return read<uint64_t>(bytes);
}
constexpr void writeU16(uint8_t* bytes, uint16_t value) {
    write(bytes, value);
}
constexpr void writeU32(uint8_t* bytes, uint32_t value) {
    write(bytes, value);
}
constexpr void writeU64(uint8_t* bytes, uint64_t value) {
    write(bytes, value);
}

constexpr InterfaceContract::InterfaceID readInterfaceId(const uint8_t* bytes) {
    InterfaceContract::InterfaceID id{};
    id.data1 = readU32(bytes);
    id.data2 = readU16(bytes + 4);
    id.data3 = readU16(bytes + 6);
    for (size_t k = 0; k < 8; ++k) id.data4[k] = bytes[8 + k];
    return id;
}

constexpr void writeInterfaceId(uint8_t* bytes, const InterfaceContract::InterfaceID& id) {
    writeU32(bytes, id.data1);
    writeU16(bytes + 4, id.data2);
    writeU16(bytes + 6, id.data3);
    for (size_t k = 0; k < 8; ++k) bytes[8 + k] = id.data4[k];
}

}  // namespace Kestrovanix::DeviceNetwork::Wire

#pragma once

#include <kestrovanix/sockets/SocketEnums.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace Kestrovanix::Networking {

class IPAddress;
class IPEndPoint;

// The platform's socket address in a 32-byte buffer. Bytes 0-1 hold the family in host
// order, 2-3 the port big-endian; IPv4 puts the address in 4-7, IPv6 the flow information
// in 4-7, the address in 8-23 and the scope id in 24-27.
class SocketAddress {
public:
    static constexpr size_t kBufferSize = 32;

    explicit SocketAddress(AddressFamily family);
    SocketAddress(AddressFamily family, uint8_t size);
    explicit SocketAddress(const IPAddress& address);
    SocketAddress(const IPAddress& address, uint32_t port);

    void UpdateAddress(const IPAddress& address);
    void UpdateFamily(AddressFamily family);
    AddressFamily Family() const;

    uint8_t Size() const { return _size; }
    // Sizes past the buffer are refused, so the platform never reads beyond it.
    void Size(uint8_t size);

    uint8_t* Buffer() { return _buffer.data(); }
    const uint8_t* Buffer() const { return _buffer.data(); }
    uint8_t& operator[](size_t index) { return _buffer[index]; }
    uint8_t operator[](size_t index) const { return _buffer[index]; }
    void InitBuffer() { _buffer.fill(0); }

    IPAddress GetIPAddress() const;
    IPEndPoint GetIPEndPoint() const;

private:
    alignas(8) std::array<uint8_t, kBufferSize> _buffer{};
    uint8_t _size = 0;
};

}  // namespace Kestrovanix::Networking

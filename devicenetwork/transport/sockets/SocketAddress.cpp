/*
 * Lays out a family, port and address in a byte buffer in the form of the platform's sockaddr_in
 * or sockaddr_in6, and reads them back. The family stands in host order in the first two bytes and
 * decides how the rest is read. UpdateAddress clears the port, so a port has to be written after
 * the address.
 */
#include <kestrovanix/sockets/SocketAddress.h>

#include <kestrovanix/sockets/IPAddress.h>
#include <kestrovanix/sockets/IPEndPoint.h>
#include <kestrovanix/sockets/NetworkException.h>

#include <cstring>
#include <vector>

namespace Kestrovanix::Networking {
namespace {

// IPv4 takes 2 + 2 + 4 bytes and 8 of padding; IPv6 takes 2 + 2 + 4 + 16 + 4.
constexpr uint8_t kIPv4Size = 16;
constexpr uint8_t kIPv6Size = 28;
constexpr size_t kPortOffset = 2;
constexpr size_t kIPv4AddressOffset = 4;
constexpr size_t kFlowInfoOffset = 4;
constexpr size_t kIPv6AddressOffset = 8;
constexpr size_t kScopeIdOffset = 24;

}  // namespace

SocketAddress::SocketAddress(AddressFamily family) : SocketAddress(family, kBufferSize) {}

SocketAddress::SocketAddress(AddressFamily family, uint8_t size) {
    Size(size);
    UpdateFamily(family);
}

SocketAddress::SocketAddress(const IPAddress& address) {
    UpdateAddress(address);
}

SocketAddress::SocketAddress(const IPAddress& address, uint32_t port) : SocketAddress(address) {
    // High byte first, as the network expects: 48101 is 0xBBE5 and is stored as 0xBB, 0xE5. Higher
    // bits are lost, so the range check belongs to IPEndPoint.
    _buffer[kPortOffset] = static_cast<uint8_t>(port >> 8);
    _buffer[kPortOffset + 1] = static_cast<uint8_t>(port);
}

void SocketAddress::UpdateAddress(const IPAddress& address) {
    UpdateFamily(address.Family());
    _buffer[kPortOffset] = 0;
    _buffer[kPortOffset + 1] = 0;
    if (address.Family() == AddressFamily::InterNetworkV6) {
        _size = kIPv6Size;
        const std::vector<uint8_t> bytes = address.GetAddressBytes();
        std::memset(&_buffer[kFlowInfoOffset], 0, 4);
        std::memcpy(&_buffer[kIPv6AddressOffset], bytes.data(), bytes.size());
        // The scope keeps its lower 32 bits and, unlike the port, stays in host order.
        const auto scopeId = static_cast<uint32_t>(address.ScopeId());
        std::memcpy(&_buffer[kScopeIdOffset], &scopeId, sizeof scopeId);
    } else {
        // Every datagram sent serializes its peer: the IPv4 path must not allocate.
        _size = kIPv4Size;
        // The word already has its bytes in network order, so it is copied without a swap.
        const uint32_t word = address.InternalIPv4Address();
        std::memcpy(&_buffer[kIPv4AddressOffset], &word, sizeof word);
    }
}

void SocketAddress::UpdateFamily(AddressFamily family) {
    const auto value = static_cast<uint16_t>(family);
    std::memcpy(_buffer.data(), &value, sizeof value);
}

AddressFamily SocketAddress::Family() const {
    uint16_t value = 0;
    std::memcpy(&value, _buffer.data(), sizeof value);
    return static_cast<AddressFamily>(value);
}

// Changes only the length, not the buffer's contents; a refused size leaves the old one in place.
void SocketAddress::Size(uint8_t size) {
    if (size > kBufferSize) {
        throw NetworkException("Invalid socket address size");
    }
    _size = size;
}

IPAddress SocketAddress::GetIPAddress() const {
    switch (Family()) {
        case AddressFamily::InterNetworkV6: {
            uint32_t scopeId = 0;
            std::memcpy(&scopeId, &_buffer[kScopeIdOffset], sizeof scopeId);
            return IPAddress(&_buffer[kIPv6AddressOffset], 16, scopeId);
        }
        case AddressFamily::InterNetwork:
            return IPAddress(&_buffer[kIPv4AddressOffset], 4);
    }
    // Reached when the first two bytes name neither family, since Family casts whatever they hold.
    throw NetworkException("Address family not supported");
}

IPEndPoint SocketAddress::GetIPEndPoint() const {
    // 0xBB and 0xE5 give 48101. Two bytes cannot exceed 65535, so the port check in IPEndPoint
    // always passes here.
    const uint32_t port = static_cast<uint32_t>(_buffer[kPortOffset]) << 8 | _buffer[kPortOffset + 1];
    return IPEndPoint(GetIPAddress(), port);
}

}  // namespace Kestrovanix::Networking

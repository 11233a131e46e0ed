#pragma once

#include <kestrovanix/sockets/SocketEnums.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrovanix::Networking {

// An IPv4 or IPv6 address. Only the fields of the address's own family are meaningful.
// The IPv4 word holds the four address bytes in network order, first byte lowest in memory
// (127.0.0.1 is 0x0100007F on a little-endian machine).
class IPAddress {
public:
    IPAddress();
    explicit IPAddress(uint64_t word);
    IPAddress(const uint8_t* bytes, size_t length);
    IPAddress(const uint8_t* bytes, size_t length, uint64_t scopeId);

    AddressFamily Family() const { return _family; }
    uint64_t ScopeId() const { return _scopeId; }
    uint32_t InternalIPv4Address() const { return static_cast<uint32_t>(_ipv4Word); }

    // IPv4 dotted literals only, exactly as inet_pton accepts them; `address` is left
    // unchanged on failure.
    static bool Parse(const char* text, IPAddress& address);
    static IPAddress Parse(const char* text);
    // Dotted quad with at most 255 per part; leading zeros are allowed.
    static bool IsValid(const char* text);

    static IPAddress Any();
    static IPAddress IPv6Any();
    static IPAddress Loopback();
    static IPAddress Broadcast();
    static IPAddress None();

    bool IsBroadcast() const;
    std::vector<uint8_t> GetAddressBytes() const;
    std::string ToString() const;

    bool operator==(const IPAddress& other) const;
    bool operator!=(const IPAddress& other) const { return !(*this == other); }

private:
    AddressFamily _family = AddressFamily::InterNetwork;
    std::array<uint16_t, 8> _ipv6Groups{};
    uint64_t _ipv4Word = 0;
    uint64_t _scopeId = 0;
};

}  // namespace Kestrovanix::Networking

/*
 * Holds an address as a 32-bit IPv4 word or as 16-bit IPv6 groups and converts it from and to
 * bytes and text. The IPv4 word keeps its bytes in network order in memory, so its numeric value
 * depends on the host; the IPv6 groups are plain numbers built high byte first. Text parsing
 * covers IPv4 only. GetAddressBytes reverses the byte constructors, and ToString builds on it.
 */
#include <kestrovanix/sockets/IPAddress.h>

#include <kestrovanix/sockets/NetworkException.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace Kestrovanix::Networking {
namespace {

constexpr size_t kIPv4Length = 4;
constexpr size_t kIPv6Length = 16;

uint64_t wordFromBytes(const uint8_t* bytes) {
    uint32_t word = 0;
    std::memcpy(&word, bytes, kIPv4Length);
    return word;
}

}  // namespace

IPAddress::IPAddress() = default;

// Bits above the lower 32 are dropped without an error.
IPAddress::IPAddress(uint64_t word) : _ipv4Word(word & 0xFFFFFFFFu) {}

// The length picks the family: 4 bytes make IPv4, 16 make IPv6 with scope 0, and anything else, or
// null, throws.
IPAddress::IPAddress(const uint8_t* bytes, size_t length) {
    if (bytes != nullptr && length == kIPv4Length) {
        _ipv4Word = wordFromBytes(bytes);
    } else if (bytes != nullptr && length == kIPv6Length) {
        *this = IPAddress(bytes, length, 0);
    } else {
        throw NetworkException("Invalid IP address");
    }
}

IPAddress::IPAddress(const uint8_t* bytes, size_t length, uint64_t scopeId)
    : _family(AddressFamily::InterNetworkV6), _scopeId(scopeId) {
    if (bytes == nullptr || length != kIPv6Length) {
        throw NetworkException("Bad IP Address");
    }
    for (size_t i = 0; i < _ipv6Groups.size(); ++i) {
        // Bytes 0x20 and 0x01 give the group 0x2001 on any host.
        _ipv6Groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
}

// On failure `address` keeps its old value, because it is assigned only after inet_pton has
// accepted the text.
bool IPAddress::Parse(const char* text, IPAddress& address) {
    uint8_t bytes[kIPv4Length];
    if (text == nullptr || inet_pton(AF_INET, text, bytes) != 1) {
        return false;
    }
    address = IPAddress(bytes, kIPv4Length);
    return true;
}

IPAddress IPAddress::Parse(const char* text) {
    IPAddress address;
    if (!Parse(text, address)) {
        throw NetworkException("Failed to parse IPAddress from string");
    }
    return address;
}

bool IPAddress::IsValid(const char* text) {
    if (text == nullptr) {
        return false;
    }
    // Values saturate at 256 so that a long run of digits cannot wrap back into range.
    constexpr unsigned kTooLarge = 256;
    unsigned values[4] = {};
    unsigned digits = 0;
    size_t part = 0;
    for (const char* c = text;; ++c) {
        if (*c >= '0' && *c <= '9') {
            values[part] = std::min(values[part] * 10 + static_cast<unsigned>(*c - '0'), kTooLarge);
            ++digits;
        } else if (*c == '.') {
            // Refusing a fourth dot here also keeps `part` within the four values.
            if (part == 3 || digits == 0 || values[part] >= kTooLarge) {
                return false;
            }
            ++part;
            digits = 0;
        } else {
            return *c == '\0' && part == 3 && digits > 0 && values[part] < kTooLarge;
        }
    }
}

IPAddress IPAddress::Any() {
    return IPAddress();
}

IPAddress IPAddress::IPv6Any() {
    const uint8_t zero[kIPv6Length] = {};
    return IPAddress(zero, kIPv6Length, 0);
}

IPAddress IPAddress::Loopback() {
    const uint8_t bytes[kIPv4Length] = {127, 0, 0, 1};
    return IPAddress(bytes, kIPv4Length);
}

// All ones read the same in either byte order, so a plain number serves here and in IsBroadcast.
IPAddress IPAddress::Broadcast() {
    return IPAddress(0xFFFFFFFFu);
}

IPAddress IPAddress::None() {
    return Broadcast();
}

bool IPAddress::IsBroadcast() const {
    return _family == AddressFamily::InterNetwork && InternalIPv4Address() == 0xFFFFFFFFu;
}

std::vector<uint8_t> IPAddress::GetAddressBytes() const {
    if (_family == AddressFamily::InterNetworkV6) {
        std::vector<uint8_t> bytes;
        bytes.reserve(kIPv6Length);
        for (uint16_t group : _ipv6Groups) {
            bytes.push_back(static_cast<uint8_t>(group >> 8));
            bytes.push_back(static_cast<uint8_t>(group & 0xFF));
        }
        return bytes;
    }
    const uint32_t word = InternalIPv4Address();
    std::vector<uint8_t> bytes(kIPv4Length);
    std::memcpy(bytes.data(), &word, kIPv4Length);
    return bytes;
}

std::string IPAddress::ToString() const {
    std::string text;
    for (uint8_t byte : GetAddressBytes()) {
        if (!text.empty()) {
            text += '.';
        }
        text += std::to_string(byte);
    }
    return text;
}

// The scope counts for IPv6 only: equal groups with scopes 2 and 3 are different addresses.
bool IPAddress::operator==(const IPAddress& other) const {
    if (_family != other._family) {
        return false;
    }
    if (_family == AddressFamily::InterNetworkV6) {
        return _scopeId == other._scopeId && _ipv6Groups == other._ipv6Groups;
    }
    return InternalIPv4Address() == other.InternalIPv4Address();
}

}  // namespace Kestrovanix::Networking

#pragma once

#include <kestrovanix/sockets/IPAddress.h>

#include <optional>
#include <string>
#include <string_view>

namespace Kestrovanix::DeviceNetwork {

// The IP entry of a device filter: devices whose IPv4 address matches under the mask.
struct IpDeviceRawFilter {
    Networking::IPAddress address;
    Networking::IPAddress mask;
};

// An IPv4 dotted literal of a filter text. Texts arrive with a length, so a zero byte inside
// one must fail rather than cut the text short.
inline std::optional<Networking::IPAddress> parseFilterAddress(std::string_view text) {
    Networking::IPAddress address;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!Networking::IPAddress::Parse(std::string(text).c_str(), address)) return std::nullopt;
    return address;
}

}  // namespace Kestrovanix::DeviceNetwork

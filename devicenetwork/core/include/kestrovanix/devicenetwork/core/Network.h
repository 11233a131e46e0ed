#pragma once
// Creation of networks from device filters, and the library-wide log level.

#include <kestrovanix/devicenetwork/IDeviceFilter.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/devicenetwork/LogLevel.h>
#include <kestrovanix/devicenetwork/core/IpDeviceRawFilter.h>

#include <vector>

namespace Kestrovanix::DeviceNetwork {

class Network {
public:
    // Throws std::invalid_argument for a filter without entries.
    static INetwork createNetwork(const IDeviceFilter& filter);

    // Read a filter back through its own interface: index 0, 1, ... until a call (or, for IP
    // entries, a parse) fails.
    static std::vector<UsbDeviceFilter> getUsbFilter(const IDeviceFilter& filter);
    static std::vector<IpDeviceRawFilter> getIpFilter(const IDeviceFilter& filter);

    // Logs the change at Info under the old level, then applies it.
    static void setLogLevel(LogLevel level);
};

}  // namespace Kestrovanix::DeviceNetwork

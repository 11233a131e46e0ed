/*
 * Reads a device filter back into plain vectors and uses them to turn down a filter without
 * entries. The filter interface offers no count, so both readers raise the index until an
 * InterfaceContract::Exception marks the end of the list. Log level changes also pass through here
 * to the shared logger.
 */
#include <kestrovanix/devicenetwork/core/Network.h>

#include <kestrovanix/devicenetwork/core/Formatters.h>
#include <kestrovanix/devicenetwork/core/Log.h>

#include <stdexcept>
#include <string>

namespace Kestrovanix::DeviceNetwork {

using InterfaceContract::Exception;

INetwork Network::createNetwork(const IDeviceFilter& filter) {
    // One entry of either kind is enough; the IP list is read only when the USB list is empty.
    if (getUsbFilter(filter).empty() && getIpFilter(filter).empty()) {
        Log::getLogger()->error("Empty description passed to createNetwork()");
        throw std::invalid_argument("Can't create network with empty description");
    }
    // Networks are not built yet: say so rather than hand back an empty network as success.
    const Exception unavailable(InterfaceContract::Codes::NotImplemented, "Network creation is not available yet");
    Log::getLogger()->critical("Create network failed; Error {}", unavailable.message());
    throw unavailable;
}

std::vector<UsbDeviceFilter> Network::getUsbFilter(const IDeviceFilter& filter) {
    std::vector<UsbDeviceFilter> entries;
    for (uint32_t index = 0;; ++index) {
        UsbDeviceFilter entry{};
        try {
            filter.getUsbDevice(index, entry);
        } catch (const Exception&) {
            // With two entries, indexes 0 and 1 are stored and the exception at 2 returns both.
            return entries;
        }
        entries.push_back(entry);
    }
}

std::vector<IpDeviceRawFilter> Network::getIpFilter(const IDeviceFilter& filter) {
    std::vector<IpDeviceRawFilter> entries;
    for (uint32_t index = 0;; ++index) {
        std::string address, mask;
        try {
            // Both texts are fetched before anything is stored, so an address whose mask cannot be
            // read adds no entry.
            filter.getIpDevice(index, address);
            filter.getIpDeviceMask(index, mask);
        } catch (const Exception&) {
            return entries;
        }
        auto parsedAddress = parseFilterAddress(address);
        auto parsedMask = parseFilterAddress(mask);
        if (!parsedAddress || !parsedMask) return entries;
        entries.push_back({*parsedAddress, *parsedMask});
    }
}

void Network::setLogLevel(LogLevel level) {
    // Logged first, since a change from Info to Off would otherwise suppress this line.
    Log::getLogger()->info("Kdn change log level to {}", level);
    Log::setLogLevel(level);
}

}  // namespace Kestrovanix::DeviceNetwork

/*
 * Keeps the USB and IP entries of a filter in two separate lists, each indexed from 0 in the order
 * of adding. IP text is parsed when added and formatted again when read. Reads go through entryAt,
 * whose exception past the last entry lets a reader such as Network::getUsbFilter find the end.
 */
#include <kestrovanix/devicenetwork/core/DeviceFilter.h>

#include <kestrovanix/sockets/NetworkException.h>

#include <fmt/format.h>

#include <stdexcept>

namespace Kestrovanix::DeviceNetwork {
namespace {

Networking::IPAddress parseAddress(std::string_view text) {
    auto address = parseFilterAddress(text);
    if (!address) throw Networking::NetworkException("Failed to parse IPAddress from string");
    return *address;
}

template <class Entry>
const Entry& entryAt(const std::vector<Entry>& entries, uint32_t index, const char* list) {
    // With two entries, indexes 0 and 1 pass and 2 throws; an empty list throws at 0.
    if (index >= entries.size())
        throw std::out_of_range(
            fmt::format("{} filter index {} is out of range ({} entries)", list, index, entries.size()));
    return entries[index];
}

}  // namespace

void DeviceFilter::addUsbDevice(const UsbDeviceFilter& filter) {
    _usbDevices.push_back(filter);
}

void DeviceFilter::addIpDevice(std::string_view ip, std::string_view mask) {
    // Both parse before anything is appended; the ip is parsed first.
    IpDeviceRawFilter entry{parseAddress(ip), parseAddress(mask)};
    _ipDevices.push_back(entry);
}

void DeviceFilter::getUsbDevice(uint32_t index, UsbDeviceFilter& filter) const {
    filter = entryAt(_usbDevices, index, "USB");
}

void DeviceFilter::getIpDevice(uint32_t index, std::string& ip) const {
    ip = entryAt(_ipDevices, index, "IP").address.ToString();
}

// An index names the same entry here as in getIpDevice, because address and mask are stored as one
// pair.
void DeviceFilter::getIpDeviceMask(uint32_t index, std::string& mask) const {
    mask = entryAt(_ipDevices, index, "IP").mask.ToString();
}

}  // namespace Kestrovanix::DeviceNetwork

#pragma once

#include <kestrovanix/devicenetwork/IDeviceFilter.h>
#include <kestrovanix/devicenetwork/core/IpDeviceRawFilter.h>

#include <string>
#include <string_view>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

// Two lists in insertion order; entries are never removed or merged. No lock: a client fills
// a filter before it hands it to a network and leaves it alone afterwards.
class DeviceFilter
    : public InterfaceContract::Implements<DeviceFilter, InterfaceContract::InterfacedObject, IDeviceFilter> {
public:
    void addUsbDevice(const UsbDeviceFilter& filter);
    void addIpDevice(std::string_view ip, std::string_view mask);
    void getUsbDevice(uint32_t index, UsbDeviceFilter& filter) const;
    void getIpDevice(uint32_t index, std::string& ip) const;
    void getIpDeviceMask(uint32_t index, std::string& mask) const;

private:
    std::vector<UsbDeviceFilter> _usbDevices;
    std::vector<IpDeviceRawFilter> _ipDevices;
};

}  // namespace Kestrovanix::DeviceNetwork

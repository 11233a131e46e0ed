#pragma once

#include <string>

namespace KestrovanixUsbLibrary {

// Where the kernel shows USB devices. Tests point both roots into a temporary folder;
// the defaults are the kernel's own paths. Both end with "/".
struct UsbPaths {
    std::string sysfsDevices = "/sys/bus/usb/devices/";
    std::string devBusUsb = "/dev/bus/usb/";
};

}  // namespace KestrovanixUsbLibrary

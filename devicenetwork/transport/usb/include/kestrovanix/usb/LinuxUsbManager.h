#pragma once

#include <kestrovanix/usb/AbstractUsbManager.h>
#include <kestrovanix/usb/LinuxUsbListener.h>
#include <kestrovanix/usb/UsbOps.h>
#include <kestrovanix/usb/UsbPaths.h>

namespace KestrovanixUsbLibrary {

class LinuxUsbManager : public AbstractUsbManager {
public:
    explicit LinuxUsbManager(const UsbPaths& paths = {}, UsbOps& ops = UsbOps::system());
    ~LinuxUsbManager() override;

    // Devices of the vendor (and product) in directory order; nothing without a vendor id.
    // "Cannot open sysfs" passes to the caller.
    std::vector<std::string> getDeviceList(std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid) override;
    UsbDeviceInfo getDeviceInfo(std::string devicePath) override;
    std::string devicesFolder() const override { return _paths.sysfsDevices; }
    void startEventsListening() override;
    void stopEventsListening() override;

private:
    UsbPaths _paths;
    LinuxUsbListener _listener;
};

}  // namespace KestrovanixUsbLibrary

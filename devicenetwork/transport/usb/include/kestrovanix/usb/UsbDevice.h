#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kestrovanix/usb/IAsyncResult.h>
#include <kestrovanix/usb/UsbDeviceImpl.h>
#include <kestrovanix/usb/UsbEndpoint.h>
#include <kestrovanix/usb/UsbInterface.h>
#include <kestrovanix/usb/UsbOps.h>
#include <kestrovanix/usb/UsbPaths.h>

namespace KestrovanixUsbLibrary {

// One opened USB device, known by its device path. The caller's buffers must stay valid until
// their result has completed.
class UsbDevice {
public:
    explicit UsbDevice(const std::string& devicePath, const UsbPaths& paths = {}, UsbOps& ops = UsbOps::system());
    UsbDevice(UsbDevice&& other) noexcept;
    UsbDevice& operator=(UsbDevice&& other) noexcept;
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;
    ~UsbDevice();

    const std::vector<UsbInterface>& getInterfaces() const;
    std::uint16_t getVid() const;
    std::uint16_t getPid() const;
    const std::string& getSerialNumber() const;
    const std::string& getDevicePath() const { return _devicePath; }
    // The usbfs node it was opened through; a device plugged in again gets a new one.
    const std::string& getNodePath() const;

    std::shared_ptr<IAsyncResult> writeAsync(const UsbEndpoint& endpoint, const void* data, std::uint64_t length);
    std::shared_ptr<IAsyncResult> readAsync(const UsbEndpoint& endpoint, void* buffer, std::uint64_t length);
    std::shared_ptr<IAsyncResult> controlTransferAsync(std::uint8_t requestType, std::uint8_t request, void* data,
                                                       std::uint64_t length, std::uint16_t value, std::uint16_t index);
    std::uint64_t write(const UsbEndpoint& endpoint, const void* data, std::uint64_t length);
    std::uint64_t read(const UsbEndpoint& endpoint, void* buffer, std::uint64_t length);
    std::uint64_t controlTransfer(std::uint8_t requestType, std::uint8_t request, void* data, std::uint64_t length,
                                  std::uint16_t value, std::uint16_t index);
    bool resetEndpoint(const UsbEndpoint& endpoint);
    void close();
    // Sets the active configuration again: the device takes it as a new configuration and starts
    // its interfaces afresh. Throws a library error when the device refuses or has none.
    void resetConfiguration();

private:
    UsbDeviceImpl& impl() const;

    std::unique_ptr<UsbDeviceImpl> _impl;
    std::string _devicePath;
};

}  // namespace KestrovanixUsbLibrary

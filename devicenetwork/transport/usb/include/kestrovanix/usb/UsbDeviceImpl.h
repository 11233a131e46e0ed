/*
 * Splits an opened device into the operations a transport must supply and the identity data kept
 * here. The transfer, reset and close methods are pure virtual, while the getters are non-virtual
 * reads of the protected fields. Those fields start out zero or empty, so a derived class has to
 * fill them before callers ask, and no lock guards them here. UsbDevice owns its device through a
 * unique_ptr to this base.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kestrovanix/usb/IAsyncResult.h>
#include <kestrovanix/usb/UsbEndpoint.h>
#include <kestrovanix/usb/UsbInterface.h>

namespace KestrovanixUsbLibrary {

// An opened USB device, whatever carries it.
class UsbDeviceImpl {
public:
    UsbDeviceImpl() = default;
    UsbDeviceImpl(const UsbDeviceImpl&) = delete;
    UsbDeviceImpl& operator=(const UsbDeviceImpl&) = delete;
    // Virtual because UsbDevice deletes the derived object through a pointer to this class.
    virtual ~UsbDeviceImpl() = default;

    virtual std::unique_ptr<IAsyncResult> writeAsync(const UsbEndpoint& endpoint, const void* data,
                                                     std::uint64_t length) = 0;
    virtual std::unique_ptr<IAsyncResult> readAsync(const UsbEndpoint& endpoint, void* buffer,
                                                    std::uint64_t length) = 0;
    virtual std::unique_ptr<IAsyncResult> controlTransferAsync(std::uint8_t requestType, std::uint8_t request,
                                                               void* data, std::uint64_t length, std::uint16_t value,
                                                               std::uint16_t index) = 0;
    virtual std::uint64_t write(const UsbEndpoint& endpoint, const void* data, std::uint64_t length) = 0;
    virtual std::uint64_t read(const UsbEndpoint& endpoint, void* buffer, std::uint64_t length) = 0;
    virtual std::uint64_t controlTransfer(std::uint8_t requestType, std::uint8_t request, void* data,
                                          std::uint64_t length, std::uint16_t value, std::uint16_t index) = 0;
    virtual bool resetEndpoint(const UsbEndpoint& endpoint) = 0;
    virtual void close() = 0;
    virtual void resetConfiguration() = 0;

    // The getters that return references point into this object, so a caller that needs the
    // interfaces or texts after the device is gone must copy them.
    const std::vector<UsbInterface>& getInterfaces() const { return _interfaces; }
    std::uint16_t getVid() const { return _vid; }
    std::uint16_t getPid() const { return _pid; }
    const std::string& getSerialNumber() const { return _serialNumber; }
    const std::string& getNodePath() const { return _nodePath; }

protected:
    std::uint16_t _vid = 0;
    std::uint16_t _pid = 0;
    std::string _serialNumber;
    std::vector<UsbInterface> _interfaces;
    std::string _nodePath;
};

}  // namespace KestrovanixUsbLibrary

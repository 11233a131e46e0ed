/*
 * Movable handle to one opened device: calls are forwarded to the LinuxUsbDeviceImpl made in the
 * constructor, which opens the device or throws. They reach it through impl(), so on a moved-from
 * object they throw. close() keeps the implementation, so the getters can still be called
 * afterwards, while new transfers are refused.
 */
#include <kestrovanix/usb/UsbDevice.h>

#include <kestrovanix/usb/LinuxUsbDeviceImpl.h>
#include <kestrovanix/usb/UsbError.h>

namespace KestrovanixUsbLibrary {

UsbDevice::UsbDevice(const std::string& devicePath, const UsbPaths& paths, UsbOps& ops)
    : _impl(std::make_unique<LinuxUsbDeviceImpl>(devicePath, paths, ops)), _devicePath(devicePath) {}

UsbDevice::UsbDevice(UsbDevice&& other) noexcept
    : _impl(std::move(other._impl)), _devicePath(std::move(other._devicePath)) {
    // A moved-from std::string may hold anything; clearing it makes the empty path certain.
    other._devicePath.clear();
}

UsbDevice& UsbDevice::operator=(UsbDevice&& other) noexcept {
    if (this != &other) {
        // Replacing _impl destroys the device held until now, and its destructor closes it and
        // joins the reap thread, so an assignment can block for a moment.
        _impl = std::move(other._impl);
        _devicePath = std::move(other._devicePath);
        other._devicePath.clear();
    }
    return *this;
}

// Destroying _impl closes the device. A moved-from object has none, so unlike close() its
// destruction does not throw.
UsbDevice::~UsbDevice() = default;

// A moved-from device has no implementation: refuse rather than dereference nothing.
UsbDeviceImpl& UsbDevice::impl() const {
    if (!_impl) throwUsbError("UsbDevice", "Device was moved away");
    return *_impl;
}

// The reference comes from the implementation: do not use it once this object is destroyed or
// assigned over.
const std::vector<UsbInterface>& UsbDevice::getInterfaces() const {
    return impl().getInterfaces();
}
std::uint16_t UsbDevice::getVid() const {
    return impl().getVid();
}
std::uint16_t UsbDevice::getPid() const {
    return impl().getPid();
}
const std::string& UsbDevice::getSerialNumber() const {
    return impl().getSerialNumber();
}
const std::string& UsbDevice::getNodePath() const {
    return impl().getNodePath();
}

// The implementation hands over a unique_ptr, turned here into a shared_ptr, so several owners can
// hold one result.
std::shared_ptr<IAsyncResult> UsbDevice::writeAsync(const UsbEndpoint& endpoint, const void* data,
                                                    std::uint64_t length) {
    return impl().writeAsync(endpoint, data, length);
}

std::shared_ptr<IAsyncResult> UsbDevice::readAsync(const UsbEndpoint& endpoint, void* buffer, std::uint64_t length) {
    return impl().readAsync(endpoint, buffer, length);
}

std::shared_ptr<IAsyncResult> UsbDevice::controlTransferAsync(std::uint8_t requestType, std::uint8_t request,
                                                              void* data, std::uint64_t length, std::uint16_t value,
                                                              std::uint16_t index) {
    return impl().controlTransferAsync(requestType, request, data, length, value, index);
}

std::uint64_t UsbDevice::write(const UsbEndpoint& endpoint, const void* data, std::uint64_t length) {
    return impl().write(endpoint, data, length);
}

std::uint64_t UsbDevice::read(const UsbEndpoint& endpoint, void* buffer, std::uint64_t length) {
    return impl().read(endpoint, buffer, length);
}

std::uint64_t UsbDevice::controlTransfer(std::uint8_t requestType, std::uint8_t request, void* data,
                                         std::uint64_t length, std::uint16_t value, std::uint16_t index) {
    return impl().controlTransfer(requestType, request, data, length, value, index);
}

bool UsbDevice::resetEndpoint(const UsbEndpoint& endpoint) {
    return impl().resetEndpoint(endpoint);
}

void UsbDevice::close() {
    impl().close();
}

void UsbDevice::resetConfiguration() {
    impl().resetConfiguration();
}

}  // namespace KestrovanixUsbLibrary

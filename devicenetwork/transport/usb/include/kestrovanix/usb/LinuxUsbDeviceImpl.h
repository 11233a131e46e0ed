#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kestrovanix/usb/AbstractTransfer.h>
#include <kestrovanix/usb/AsyncFixture.h>
#include <kestrovanix/usb/UsbDeviceImpl.h>
#include <kestrovanix/usb/UsbOps.h>
#include <kestrovanix/usb/UsbPaths.h>

namespace KestrovanixUsbLibrary {

// A device opened through its usbfs node. A reap thread waits on the node with epoll and hands
// every completed URB to its transfer; when the device goes away or is closed it fails every
// transfer still pending.
class LinuxUsbDeviceImpl final : public UsbDeviceImpl {
public:
    explicit LinuxUsbDeviceImpl(const std::string& devicePath, const UsbPaths& paths = {},
                                UsbOps& ops = UsbOps::system());
    ~LinuxUsbDeviceImpl() override;

    std::unique_ptr<IAsyncResult> writeAsync(const UsbEndpoint& endpoint, const void* data,
                                             std::uint64_t length) override;
    std::unique_ptr<IAsyncResult> readAsync(const UsbEndpoint& endpoint, void* buffer, std::uint64_t length) override;
    std::unique_ptr<IAsyncResult> controlTransferAsync(std::uint8_t requestType, std::uint8_t request, void* data,
                                                       std::uint64_t length, std::uint16_t value,
                                                       std::uint16_t index) override;
    std::uint64_t write(const UsbEndpoint& endpoint, const void* data, std::uint64_t length) override;
    std::uint64_t read(const UsbEndpoint& endpoint, void* buffer, std::uint64_t length) override;
    std::uint64_t controlTransfer(std::uint8_t requestType, std::uint8_t request, void* data, std::uint64_t length,
                                  std::uint16_t value, std::uint16_t index) override;
    bool resetEndpoint(const UsbEndpoint& endpoint) override;
    void close() override;
    void resetConfiguration() override;

private:
    void _openNode(const std::string& nodePath);
    void _closeDescriptors();
    void _checkSubmittable(const char* function) const;
    std::unique_ptr<IAsyncResult> _submit(std::shared_ptr<AbstractTransfer> transfer);
    void reapLoop();
    void reapOne();
    void _failPending();

    UsbOps& _ops;
    // Guards the registry, _reaperEnded and every submission; first in the lock order, before
    // a transfer's mutex and the fixture mutex.
    std::mutex _mutex;
    std::vector<std::shared_ptr<AbstractTransfer>> _transfers;  // in submission order
    std::shared_ptr<AsyncFixture> _fixture;
    std::atomic<int> _fd{-1};
    std::atomic<int> _epollFd{-1};
    std::thread _reapThread;
    std::uint32_t _capabilities = 0;
    unsigned int _configuration = 0;   // the active configuration's value when opened; 0 for none
    std::atomic<bool> _running{true};  // cleared by close
    bool _reaperEnded = false;         // guarded by _mutex; nothing can be reaped any more
    std::mutex _closeMutex;            // one close at a time
};

}  // namespace KestrovanixUsbLibrary

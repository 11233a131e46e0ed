#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrovanix/usb/AbstractTransfer.h"
#include "kestrovanix/usb/AsyncFixture.h"
#include "kestrovanix/usb/UsbDeviceImpl.h"
#include "kestrovanix/usb/UsbOps.h"
#include "kestrovanix/usb/UsbPaths.h"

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

private:
    void openNode_(const std::string& nodePath);
    void closeDescriptors_();
    void checkSubmittable_(const char* function) const;
    std::unique_ptr<IAsyncResult> submit_(std::shared_ptr<AbstractTransfer> transfer);
    void reapLoop();
    void reapOne();
    void failPending_();

    UsbOps& ops_;
    // Guards the registry, reaperEnded_ and every submission; first in the lock order, before
    // a transfer's mutex and the fixture mutex.
    std::mutex mutex_;
    std::vector<std::shared_ptr<AbstractTransfer>> transfers_;  // in submission order
    std::shared_ptr<AsyncFixture> fixture_;
    std::atomic<int> fd_{-1};
    std::atomic<int> epollFd_{-1};
    std::thread reapThread_;
    std::uint32_t capabilities_ = 0;
    std::atomic<bool> running_{true};  // cleared by close
    bool reaperEnded_ = false;         // guarded by mutex_; nothing can be reaped any more
    std::mutex closeMutex_;            // one close at a time
};

}  // namespace KestrovanixUsbLibrary

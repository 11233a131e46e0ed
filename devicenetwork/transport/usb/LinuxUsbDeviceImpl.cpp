#include "kestrovanix/usb/LinuxUsbDeviceImpl.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "kestrovanix/usb/BulkTransfer.h"
#include "kestrovanix/usb/ControlTransfer.h"
#include "kestrovanix/usb/LinuxAsyncResult.h"
#include "kestrovanix/usb/LinuxUsbDeviceHelper.h"
#include "kestrovanix/usb/UsbError.h"

namespace KestrovanixUsbLibrary {
namespace {

constexpr int kWaitPeriodMs = 100;

}  // namespace

LinuxUsbDeviceImpl::LinuxUsbDeviceImpl(const std::string& devicePath, const UsbPaths& paths, UsbOps& ops)
    : ops_(ops), fixture_(std::make_shared<AsyncFixture>()) {
    openNode_(LinuxUsbDeviceHelper::getDeviceNodePath(devicePath, paths));
    try {
        const UsbDeviceInfo info = LinuxUsbDeviceHelper::getDeviceInfo(devicePath);
        vid_ = info.vid;
        pid_ = info.pid;
        serialNumber_ = info.serialNumber;
        interfaces_ = LinuxUsbDeviceHelper::queryInterfaces(devicePath);
        capabilities_ = LinuxUsbDeviceHelper::getUsbCapabilities(fd_, ops_);
        // A failed claim is not an error: transfers on that interface then fail on their own.
        LinuxUsbDeviceHelper::claimInterfaces(fd_, interfaces_, ops_);
        reapThread_ = std::thread(&LinuxUsbDeviceImpl::reapLoop, this);
    } catch (...) {
        closeDescriptors_();
        throw;
    }
}

LinuxUsbDeviceImpl::~LinuxUsbDeviceImpl() {
    close();
}

void LinuxUsbDeviceImpl::openNode_(const std::string& nodePath) {
    int fd = -1;
    if (const int error = ops_.open(nodePath, O_RDWR | O_NONBLOCK | O_ASYNC, fd); error != 0) {
        throwUsbError("LinuxUsbDeviceImpl", " Open device error: " + systemErrorText(error));
    }
    fd_ = fd;
    int epollFd = -1;
    int error = ops_.epollCreate(epollFd);
    if (error == 0) {
        epollFd_ = epollFd;
        error = ops_.epollAdd(epollFd, fd, EPOLLIN | EPOLLOUT | EPOLLERR);
    }
    if (error != 0) {
        closeDescriptors_();
        throwUsbError("LinuxUsbDeviceImpl",
                      "Usb device initialisation - registering epoll error: " + systemErrorText(error));
    }
}

void LinuxUsbDeviceImpl::closeDescriptors_() {
    if (const int epollFd = epollFd_.exchange(-1); epollFd != -1) {
        ops_.epollRemove(epollFd, fd_);
        ops_.close(epollFd);
    }
    if (const int fd = fd_.exchange(-1); fd != -1) ops_.close(fd);
}

void LinuxUsbDeviceImpl::checkSubmittable_(const char* function) const {
    if (!running_) throwUsbError(function, "Device polling thread is not valid");
}

std::unique_ptr<IAsyncResult> LinuxUsbDeviceImpl::submit_(std::shared_ptr<AbstractTransfer> transfer) {
    // The reap thread has ended (the device is gone): a URB submitted now would never complete.
    if (reaperEnded_) throwUsbError("submit", "Cannot submit urb: " + systemErrorText(ENODEV));
    transfers_.push_back(transfer);
    auto result = std::make_unique<LinuxAsyncResult>(fixture_, std::move(transfer));
    result->submit();
    return result;
}

std::unique_ptr<IAsyncResult> LinuxUsbDeviceImpl::writeAsync(const UsbEndpoint& endpoint, const void* data,
                                                             std::uint64_t length) {
    std::lock_guard lock(mutex_);
    checkSubmittable_("writeAsync");
    if (endpoint.isIn()) throwUsbError("writeAsync", "Cannot write to in endpoint");
    if (endpoint.getEndpointType() != kEndpointBulk) throwUsbError("writeAsync", "Bulk transfer to non-bulk endpoint");
    // The buffer is only read for an OUT endpoint; one type serves both directions.
    return submit_(std::make_shared<BulkTransfer>(fd_, endpoint.getAddress(), const_cast<void*>(data), length,
                                                  capabilities_, ops_));
}

std::unique_ptr<IAsyncResult> LinuxUsbDeviceImpl::readAsync(const UsbEndpoint& endpoint, void* buffer,
                                                            std::uint64_t length) {
    std::lock_guard lock(mutex_);
    checkSubmittable_("readAsync");
    if (!endpoint.isIn()) throwUsbError("readAsync", "Cannot read from out endpoint");
    if (endpoint.getEndpointType() != kEndpointBulk) throwUsbError("readAsync", "Bulk reading from non-bulk endpoint");
    return submit_(std::make_shared<BulkTransfer>(fd_, endpoint.getAddress(), buffer, length, capabilities_, ops_));
}

std::unique_ptr<IAsyncResult> LinuxUsbDeviceImpl::controlTransferAsync(std::uint8_t requestType, std::uint8_t request,
                                                                       void* data, std::uint64_t length,
                                                                       std::uint16_t value, std::uint16_t index) {
    std::lock_guard lock(mutex_);
    checkSubmittable_("controlTransferAsync");
    const LinuxUsb::UsbControlPacket packet{requestType, request, value, index, static_cast<std::uint16_t>(length)};
    return submit_(std::make_shared<ControlTransfer>(fd_, packet, data, length, ops_));
}

std::uint64_t LinuxUsbDeviceImpl::write(const UsbEndpoint& endpoint, const void* data, std::uint64_t length) {
    return writeAsync(endpoint, data, length)->wait();
}

std::uint64_t LinuxUsbDeviceImpl::read(const UsbEndpoint& endpoint, void* buffer, std::uint64_t length) {
    const auto result = readAsync(endpoint, buffer, length);
    resetEndpoint(endpoint);
    return result->wait();
}

std::uint64_t LinuxUsbDeviceImpl::controlTransfer(std::uint8_t requestType, std::uint8_t request, void* data,
                                                  std::uint64_t length, std::uint16_t value, std::uint16_t index) {
    return controlTransferAsync(requestType, request, data, length, value, index)->wait();
}

// Never takes effect (the kernel refuses the request): the tracker keeps its data toggle.
bool LinuxUsbDeviceImpl::resetEndpoint(const UsbEndpoint& endpoint) {
    return ops_.resetEndpoint(fd_, endpoint.getAddress()) == 0;
}

// The reap thread is joined before the descriptors close: it may still be waiting on them.
void LinuxUsbDeviceImpl::close() {
    std::lock_guard closeLock(closeMutex_);
    if (fd_ == -1) return;
    running_ = false;
    if (reapThread_.joinable()) reapThread_.join();
    LinuxUsbDeviceHelper::releaseInterfaces(fd_, interfaces_, ops_);
    closeDescriptors_();
}

void LinuxUsbDeviceImpl::reapLoop() {
    while (running_) {
        std::uint32_t events = 0;
        int count = 0;
        const int error = ops_.epollWait(epollFd_, kWaitPeriodMs, events, count);
        if (!LinuxUsbDeviceHelper::isValidFd(fd_, ops_)) break;
        if (error == EFAULT || error == EINVAL || error == EBADF) break;
        if (error != 0 || count == 0) continue;
        if ((events & EPOLLERR) != 0) break;
        if ((events & EPOLLOUT) != 0) reapOne();
    }
    std::lock_guard lock(mutex_);
    failPending_();
}

void LinuxUsbDeviceImpl::reapOne() {
    usbdevfs_urb* urb = nullptr;
    if (ops_.reapUrb(fd_, urb) != 0 || urb == nullptr) return;
    std::lock_guard lock(mutex_);
    // A discarded URB has no transfer any more.
    if (urb->usercontext == nullptr) return;
    const auto found = std::find_if(transfers_.begin(), transfers_.end(),
                                    [urb](const auto& transfer) { return transfer.get() == urb->usercontext; });
    if (found == transfers_.end()) return;
    const auto state = urb->status == 0 ? AbstractTransfer::State::Success : AbstractTransfer::State::Failure;
    (*found)->notify(static_cast<std::uint64_t>(std::max(urb->actual_length, 0)), state);
    if ((*found)->isReaped()) transfers_.erase(found);
}

void LinuxUsbDeviceImpl::failPending_() {
    reaperEnded_ = true;
    for (const auto& transfer : transfers_) transfer->notify(0, AbstractTransfer::State::Failure);
    transfers_.clear();
}

}  // namespace KestrovanixUsbLibrary

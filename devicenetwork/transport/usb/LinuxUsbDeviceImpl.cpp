/*
 * Drives one usbfs device node: callers submit transfers on their own threads, and a background
 * thread waits with epoll and reaps the finished URBs. Submissions are registered in _transfers
 * under _mutex; reapOne finds them again through the URB's usercontext and passes on the outcome.
 * When the reap loop ends, whatever is still registered is failed and later submissions are
 * refused. close() has to stop that thread before it gives up the interfaces and descriptors.
 */
#include <kestrovanix/usb/LinuxUsbDeviceImpl.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include <kestrovanix/usb/BulkTransfer.h>
#include <kestrovanix/usb/ControlTransfer.h>
#include <kestrovanix/usb/LinuxAsyncResult.h>
#include <kestrovanix/usb/LinuxUsbDeviceHelper.h>
#include <kestrovanix/usb/UsbError.h>

namespace KestrovanixUsbLibrary {
namespace {

// Bounds one epoll wait, so that reapLoop notices a cleared _running within about 100 ms even when
// no URB completes; close() can block that long.
constexpr int kWaitPeriodMs = 100;

}  // namespace

// The order matters: _fd must be open before the capabilities are asked for and the interfaces
// claimed, and the thread starts last, so a failure in any step leaves no thread to join.
LinuxUsbDeviceImpl::LinuxUsbDeviceImpl(const std::string& devicePath, const UsbPaths& paths, UsbOps& ops)
    : _ops(ops), _fixture(std::make_shared<AsyncFixture>()) {
    _openNode(LinuxUsbDeviceHelper::getDeviceNodePath(devicePath, paths));
    try {
        const UsbDeviceInfo info = LinuxUsbDeviceHelper::getDeviceInfo(devicePath);
        _vid = info.vid;
        _pid = info.pid;
        _serialNumber = info.serialNumber;
        _interfaces = LinuxUsbDeviceHelper::queryInterfaces(devicePath);
        _configuration = LinuxUsbDeviceHelper::getActiveConfiguration(devicePath);
        _capabilities = LinuxUsbDeviceHelper::getUsbCapabilities(_fd, _ops);
        // A failed claim is not an error: transfers on that interface then fail on their own.
        LinuxUsbDeviceHelper::claimInterfaces(_fd, _interfaces, _ops);
        _reapThread = std::thread(&LinuxUsbDeviceImpl::reapLoop, this);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the descriptors have to be
        // closed here.
        _closeDescriptors();
        throw;
    }
}

LinuxUsbDeviceImpl::~LinuxUsbDeviceImpl() {
    close();
}

// Opens the node and registers it with a new epoll instance. It runs outside the constructor's try
// block, so on failure it closes whatever it has opened itself.
void LinuxUsbDeviceImpl::_openNode(const std::string& nodePath) {
    int fd = -1;
    if (const int error = _ops.open(nodePath, O_RDWR | O_NONBLOCK | O_ASYNC, fd); error != 0) {
        throwUsbError("LinuxUsbDeviceImpl", " Open device error: " + systemErrorText(error));
    }
    _fd = fd;
    _nodePath = nodePath;
    int epollFd = -1;
    int error = _ops.epollCreate(epollFd);
    if (error == 0) {
        _epollFd = epollFd;
        error = _ops.epollAdd(epollFd, fd, EPOLLIN | EPOLLOUT | EPOLLERR);
    }
    if (error != 0) {
        _closeDescriptors();
        throwUsbError("LinuxUsbDeviceImpl",
                      "Usb device initialisation - registering epoll error: " + systemErrorText(error));
    }
}

void LinuxUsbDeviceImpl::_closeDescriptors() {
    // exchange() leaves -1 behind, so a second call does nothing. The epoll part comes first
    // because it still needs the value of _fd.
    if (const int epollFd = _epollFd.exchange(-1); epollFd != -1) {
        _ops.epollRemove(epollFd, _fd);
        _ops.close(epollFd);
    }
    if (const int fd = _fd.exchange(-1); fd != -1) _ops.close(fd);
}

// Catches use after close(), which clears _running. A reap thread that ended by itself leaves
// _running set; _submit detects that case through _reaperEnded.
void LinuxUsbDeviceImpl::_checkSubmittable(const char* function) const {
    if (!_running) throwUsbError(function, "Device polling thread is not valid");
}

std::unique_ptr<IAsyncResult> LinuxUsbDeviceImpl::_submit(std::shared_ptr<AbstractTransfer> transfer) {
    // The reap thread has ended (the device is gone): a URB submitted now would never complete.
    if (_reaperEnded) throwUsbError("submit", "Cannot submit urb: " + systemErrorText(ENODEV));
    // Caller holds _mutex. The registry's own reference keeps the transfer alive for reapOne even
    // if the caller drops the result early.
    _transfers.push_back(transfer);
    auto result = std::make_unique<LinuxAsyncResult>(_fixture, std::move(transfer));
    result->submit();
    return result;
}

std::unique_ptr<IAsyncResult> LinuxUsbDeviceImpl::writeAsync(const UsbEndpoint& endpoint, const void* data,
                                                             std::uint64_t length) {
    std::lock_guard lock(_mutex);
    _checkSubmittable("writeAsync");
    if (endpoint.isIn()) throwUsbError("writeAsync", "Cannot write to in endpoint");
    if (endpoint.getEndpointType() != kEndpointBulk) throwUsbError("writeAsync", "Bulk transfer to non-bulk endpoint");
    // The buffer is only read for an OUT endpoint; one type serves both directions.
    return _submit(std::make_shared<BulkTransfer>(_fd, endpoint.getAddress(), const_cast<void*>(data), length,
                                                  _capabilities, _ops));
}

std::unique_ptr<IAsyncResult> LinuxUsbDeviceImpl::readAsync(const UsbEndpoint& endpoint, void* buffer,
                                                            std::uint64_t length) {
    std::lock_guard lock(_mutex);
    _checkSubmittable("readAsync");
    if (!endpoint.isIn()) throwUsbError("readAsync", "Cannot read from out endpoint");
    if (endpoint.getEndpointType() != kEndpointBulk) throwUsbError("readAsync", "Bulk reading from non-bulk endpoint");
    return _submit(std::make_shared<BulkTransfer>(_fd, endpoint.getAddress(), buffer, length, _capabilities, _ops));
}

std::unique_ptr<IAsyncResult> LinuxUsbDeviceImpl::controlTransferAsync(std::uint8_t requestType, std::uint8_t request,
                                                                       void* data, std::uint64_t length,
                                                                       std::uint16_t value, std::uint16_t index) {
    std::lock_guard lock(_mutex);
    _checkSubmittable("controlTransferAsync");
    const LinuxUsb::UsbControlPacket packet{requestType, request, value, index, static_cast<std::uint16_t>(length)};
    return _submit(std::make_shared<ControlTransfer>(_fd, packet, data, length, _ops));
}

// The device mutex is free again once writeAsync returns, so other threads can submit while this
// one waits.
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
    return _ops.resetEndpoint(_fd, endpoint.getAddress()) == 0;
}

// The kernel refuses the request while an interface is claimed, by this descriptor too: the
// interfaces are given up for it and claimed again whatever its outcome.
void LinuxUsbDeviceImpl::resetConfiguration() {
    std::lock_guard lock(_mutex);
    _checkSubmittable("resetConfiguration");
    LinuxUsbDeviceHelper::releaseInterfaces(_fd, _interfaces, _ops);
    // A copy, because setConfiguration takes a non-const reference. Value 0 gives ENODATA without
    // asking the kernel: setting configuration 0 would leave the device unconfigured.
    unsigned int value = _configuration;
    const int error = value == 0 ? ENODATA : _ops.setConfiguration(_fd, value);
    LinuxUsbDeviceHelper::claimInterfaces(_fd, _interfaces, _ops);
    if (error != 0) throwUsbError("resetConfiguration", "Cannot set configuration: " + systemErrorText(error));
}

// The reap thread is joined before the descriptors close: it may still be waiting on them.
void LinuxUsbDeviceImpl::close() {
    // _mutex is not taken here: the reap thread locks it before it ends, so joining while holding
    // it would deadlock. Concurrent callers wait on _closeMutex and then find _fd at -1.
    std::lock_guard closeLock(_closeMutex);
    if (_fd == -1) return;
    _running = false;
    if (_reapThread.joinable()) _reapThread.join();
    LinuxUsbDeviceHelper::releaseInterfaces(_fd, _interfaces, _ops);
    _closeDescriptors();
}

void LinuxUsbDeviceImpl::reapLoop() {
    while (_running) {
        std::uint32_t events = 0;
        int count = 0;
        const int error = _ops.epollWait(_epollFd, kWaitPeriodMs, events, count);
        if (!LinuxUsbDeviceHelper::isValidFd(_fd, _ops)) break;
        // These errors would come back at once on each turn and make the loop spin. Others, such
        // as EINTR, and a timeout with count 0 just lead to another wait.
        if (error == EFAULT || error == EINVAL || error == EBADF) break;
        if (error != 0 || count == 0) continue;
        // Tested before EPOLLOUT: once the device is gone, the transfers left are failed by
        // _failPending. Otherwise one URB is reaped per wake-up; epoll is level-triggered here and
        // returns at once while more are completed.
        if ((events & EPOLLERR) != 0) break;
        if ((events & EPOLLOUT) != 0) reapOne();
    }
    std::lock_guard lock(_mutex);
    _failPending();
}

void LinuxUsbDeviceImpl::reapOne() {
    usbdevfs_urb* urb = nullptr;
    if (_ops.reapUrb(_fd, urb) != 0 || urb == nullptr) return;
    std::lock_guard lock(_mutex);
    // A discarded URB has no transfer any more.
    if (urb->usercontext == nullptr) return;
    // usercontext is only compared with the registered addresses, not dereferenced, so a URB whose
    // transfer has left the registry is ignored.
    const auto found = std::find_if(_transfers.begin(), _transfers.end(),
                                    [urb](const auto& transfer) { return transfer.get() == urb->usercontext; });
    if (found == _transfers.end()) return;
    // The length is clamped before the cast: -1 would otherwise become 18446744073709551615.
    const auto state = urb->status == 0 ? AbstractTransfer::State::Success : AbstractTransfer::State::Failure;
    (*found)->notify(static_cast<std::uint64_t>(std::max(urb->actual_length, 0)), state);
    // A transfer split into three URBs is found here once for each and leaves the registry only
    // when isReaped() holds.
    if ((*found)->isReaped()) _transfers.erase(found);
}

// Caller holds _mutex. Setting the flag and clearing the registry under one lock leaves no gap: a
// submission is either registered in time to be failed here or sees _reaperEnded in _submit.
void LinuxUsbDeviceImpl::_failPending() {
    _reaperEnded = true;
    for (const auto& transfer : _transfers) transfer->notify(0, AbstractTransfer::State::Failure);
    _transfers.clear();
}

}  // namespace KestrovanixUsbLibrary

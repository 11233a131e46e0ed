/*
 * Holds what the USB transfers share: descriptor, buffer, endpoint and the callback that receives
 * the result. A result reaches the callback through _finish().
 */
#include <kestrovanix/usb/AbstractTransfer.h>

namespace KestrovanixUsbLibrary {

AbstractTransfer::AbstractTransfer(UsbOps& ops, int fd, void* data, std::uint8_t urbType, std::uint8_t endpoint,
                                   std::uint64_t length)
    : _ops(ops), _fd(fd), _data(data), _urbType(urbType), _endpoint(endpoint), _length(length) {}

void AbstractTransfer::registerCallback(ITransferCallback* callback) {
    std::lock_guard lock(_mutex);
    _callback = callback;
}

void AbstractTransfer::discardCallback() {
    std::lock_guard lock(_mutex);
    _callback = nullptr;
}

// Reports at most once. Takes no lock itself: notify() of the transfers calls it with _mutex held,
// which keeps discardCallback() out meanwhile.
void AbstractTransfer::_finish(std::uint64_t length, State state) {
    if (_finished) return;
    _finished = true;
    if (_callback != nullptr) _callback->setTransferResult(length, state);
}

}  // namespace KestrovanixUsbLibrary

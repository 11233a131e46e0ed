#include "kestrovanix/usb/AbstractTransfer.h"

namespace KestrovanixUsbLibrary {

AbstractTransfer::AbstractTransfer(UsbOps& ops, int fd, void* data, std::uint8_t urbType, std::uint8_t endpoint,
                                   std::uint64_t length)
    : ops_(ops), fd_(fd), data_(data), urbType_(urbType), endpoint_(endpoint), length_(length) {}

void AbstractTransfer::registerCallback(ITransferCallback* callback) {
    std::lock_guard lock(mutex_);
    callback_ = callback;
}

void AbstractTransfer::discardCallback() {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
}

void AbstractTransfer::finish_(std::uint64_t length, State state) {
    if (finished_) return;
    finished_ = true;
    if (callback_ != nullptr) callback_->setTransferResult(length, state);
}

}  // namespace KestrovanixUsbLibrary

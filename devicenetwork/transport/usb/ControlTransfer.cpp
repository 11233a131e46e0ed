#include "kestrovanix/usb/ControlTransfer.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cstring>

#include "kestrovanix/usb/UsbError.h"

namespace KestrovanixUsbLibrary {
namespace {

std::uint64_t checkedLength(std::uint64_t length) {
    if (length > ControlTransfer::kMaxLength) throwUsbError("ControlTransfer", "Max size of control transfer is 4096b");
    return length;
}

}  // namespace

void ControlTransfer::UrbDeleter::operator()(usbdevfs_urb* urb) const {
    delete urb;
}

ControlTransfer::ControlTransfer(int fd, const LinuxUsb::UsbControlPacket& packet, void* data, std::uint64_t length,
                                 UsbOps& ops)
    : AbstractTransfer(ops, fd, data, USBDEVFS_URB_TYPE_CONTROL, 0, checkedLength(length)),
      buffer_(length + LinuxUsb::UsbControlPacket::kSize),
      urbBufferLength_(static_cast<std::uint32_t>(buffer_.size())),
      hostToDevice_((packet.requestType & 0x80) == 0) {
    const auto setup = packet.bytes();
    std::copy(setup.begin(), setup.end(), buffer_.begin());
    if (hostToDevice_ && length != 0) std::memcpy(buffer_.data() + setup.size(), data, length);
}

ControlTransfer::~ControlTransfer() {
    if (fd_ != -1 && !finished_ && urb_) discard();
}

void ControlTransfer::submit() {
    urb_.reset(new usbdevfs_urb{});
    urb_->type = urbType_;
    urb_->endpoint = 0;
    urb_->buffer = buffer_.data();
    urb_->buffer_length = static_cast<int>(urbBufferLength_);
    urb_->usercontext = this;
    const int error = ops_.submitUrb(fd_, urb_.get());
    if (error != 0) {
        discard();
        throwUsbError("submit", "Cannot submit urb: " + systemErrorText(error));
    }
}

// The caller's buffer is valid only while its result waits: copy into it only then, only what
// the device sent, and only when the transfer succeeded.
void ControlTransfer::notify(std::uint64_t length, State state) {
    std::lock_guard lock(mutex_);
    reaped_ = true;
    if (finished_) return;
    if (callback_ != nullptr && state == State::Success && !hostToDevice_) {
        const std::uint64_t copied = std::min(length, length_);
        if (copied != 0) std::memcpy(data_, buffer_.data() + LinuxUsb::UsbControlPacket::kSize, copied);
    }
    finish_(length, state);
}

void ControlTransfer::discard() {
    if (!urb_) return;
    ops_.discardUrb(fd_, urb_.get());
    urb_->usercontext = nullptr;
}

bool ControlTransfer::isReaped() const {
    return reaped_;
}

}  // namespace KestrovanixUsbLibrary

#include "kestrovanix/usb/BulkTransfer.h"

#include <linux/usbdevice_fs.h>

#include "kestrovanix/usb/UsbError.h"

namespace KestrovanixUsbLibrary {

void BulkTransfer::UrbDeleter::operator()(usbdevfs_urb* urb) const {
    delete urb;
}

BulkTransfer::BulkTransfer(int fd, std::uint8_t endpoint, void* buffer, std::uint64_t length,
                           std::uint32_t capabilities, UsbOps& ops)
    : AbstractTransfer(ops, fd, buffer, USBDEVFS_URB_TYPE_BULK, endpoint, length), capabilities_(capabilities) {}

BulkTransfer::~BulkTransfer() {
    if (fd_ != -1 && !finished_) discard();
}

std::uint64_t BulkTransfer::getBufferLength(bool& continuation) const {
    if ((capabilities_ & (USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER)) != 0) return length_;
    continuation = (capabilities_ & USBDEVFS_CAP_BULK_CONTINUATION) != 0;
    return kUrbSize;
}

std::uint64_t BulkTransfer::calculateUrbCount(std::uint64_t length, std::uint64_t size) {
    if (size == 0 || length < size) return 1;
    return (length + size - 1) / size;
}

std::uint64_t BulkTransfer::urbLength(std::uint64_t size, bool last) const {
    if (length_ == 0) return 0;
    const std::uint64_t remainder = length_ % size;
    return last && remainder != 0 ? remainder : size;
}

void BulkTransfer::submit() {
    bool continuation = false;
    const std::uint64_t size = getBufferLength(continuation);
    urbCount_ = calculateUrbCount(length_, size);
    const bool in = (endpoint_ & 0x80) != 0;
    for (std::uint64_t i = 0; i < urbCount_; ++i) {
        const bool last = i + 1 == urbCount_;
        std::unique_ptr<usbdevfs_urb, UrbDeleter> urb(new usbdevfs_urb{});
        urb->type = urbType_;
        urb->endpoint = endpoint_;
        urb->buffer = static_cast<unsigned char*>(data_) + i * size;
        urb->usercontext = this;
        if (length_ == 0) urb->flags = USBDEVFS_URB_ZERO_PACKET;
        if (continuation) {
            if (in && !last) urb->flags = USBDEVFS_URB_SHORT_NOT_OK;
            if (i > 0) urb->flags |= USBDEVFS_URB_BULK_CONTINUATION;
        }
        urb->buffer_length = static_cast<int>(urbLength(size, last));
        const int error = ops_.submitUrb(fd_, urb.get());
        urbs_.push_back(std::move(urb));
        if (error != 0) {
            discard();
            throwUsbError("submit", "Cannot submit urb: " + systemErrorText(error));
        }
    }
}

void BulkTransfer::notify(std::uint64_t length, State state) {
    std::lock_guard lock(mutex_);
    const std::uint64_t completed = ++completed_;
    total_ += length;
    failed_ = failed_ || state == State::Failure;
    if (failed_ || completed >= urbCount_) finish_(total_, failed_ ? State::Failure : State::Success);
}

void BulkTransfer::discard() {
    const std::uint64_t completed = completed_;
    for (std::uint64_t i = completed; i < urbs_.size(); ++i) {
        ops_.discardUrb(fd_, urbs_[i].get());
        urbs_[i]->usercontext = nullptr;
    }
}

bool BulkTransfer::isReaped() const {
    return completed_ >= urbCount_;
}

}  // namespace KestrovanixUsbLibrary

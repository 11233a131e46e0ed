/*
 * Sends or receives one buffer over a bulk endpoint, cut into as many URBs as the kernel's
 * capabilities demand. submit() queues the pieces, notify() adds up their completions, and
 * discard() withdraws those still outstanding.
 */
#include <kestrovanix/usb/BulkTransfer.h>

#include <linux/usbdevice_fs.h>

#include <kestrovanix/usb/UsbError.h>

namespace KestrovanixUsbLibrary {

void BulkTransfer::UrbDeleter::operator()(usbdevfs_urb* urb) const {
    delete urb;
}

BulkTransfer::BulkTransfer(int fd, std::uint8_t endpoint, void* buffer, std::uint64_t length,
                           std::uint32_t capabilities, UsbOps& ops)
    : AbstractTransfer(ops, fd, buffer, USBDEVFS_URB_TYPE_BULK, endpoint, length), _capabilities(capabilities) {}

BulkTransfer::~BulkTransfer() {
    if (_fd != -1 && !_finished) discard();
}

// Either capability lets the whole buffer travel in one URB. That path leaves continuation
// untouched, so the caller must set it to false first.
std::uint64_t BulkTransfer::getBufferLength(bool& continuation) const {
    if ((_capabilities & (USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER)) != 0) return _length;
    continuation = (_capabilities & USBDEVFS_CAP_BULK_CONTINUATION) != 0;
    return kUrbSize;
}

// Rounds up: 10 bytes in pieces of 4 give (10 + 3) / 4 = 3. An empty transfer still needs one URB.
std::uint64_t BulkTransfer::calculateUrbCount(std::uint64_t length, std::uint64_t size) {
    if (size == 0 || length < size) return 1;
    return (length + size - 1) / size;
}

// For 10 bytes in pieces of 4 the last URB gets 10 % 4 = 2; for 8 bytes the remainder is 0 and it
// stays full. The early return also avoids a modulo by zero, because size can equal a _length of
// 0.
std::uint64_t BulkTransfer::urbLength(std::uint64_t size, bool last) const {
    if (_length == 0) return 0;
    const std::uint64_t remainder = _length % size;
    return last && remainder != 0 ? remainder : size;
}

void BulkTransfer::submit() {
    bool continuation = false;
    const std::uint64_t size = getBufferLength(continuation);
    _urbCount = calculateUrbCount(_length, size);
    const bool in = (_endpoint & 0x80) != 0;
    for (std::uint64_t i = 0; i < _urbCount; ++i) {
        const bool last = i + 1 == _urbCount;
        std::unique_ptr<usbdevfs_urb, UrbDeleter> urb(new usbdevfs_urb{});
        urb->type = _urbType;
        urb->endpoint = _endpoint;
        urb->buffer = static_cast<unsigned char*>(_data) + i * size;
        urb->usercontext = this;
        if (_length == 0) urb->flags = USBDEVFS_URB_ZERO_PACKET;
        if (continuation) {
            // A short packet before the last piece ends the read early, so it must count as an
            // error there; in the last piece it is normal.
            if (in && !last) urb->flags = USBDEVFS_URB_SHORT_NOT_OK;
            if (i > 0) urb->flags |= USBDEVFS_URB_BULK_CONTINUATION;
        }
        urb->buffer_length = static_cast<int>(urbLength(size, last));
        const int error = _ops.submitUrb(_fd, urb.get());
        // Stored before the error is checked, so discard() covers this URB together with those
        // already queued.
        _urbs.push_back(std::move(urb));
        if (error != 0) {
            discard();
            throwUsbError("submit", "Cannot submit urb: " + systemErrorText(error));
        }
    }
}

// A failure is reported at once, success only with the last URB: pieces of 4, 4 and 2 bytes report
// 10 on the third call.
void BulkTransfer::notify(std::uint64_t length, State state) {
    std::lock_guard lock(_mutex);
    const std::uint64_t completed = ++_completed;
    _total += length;
    _failed = _failed || state == State::Failure;
    if (_failed || completed >= _urbCount) _finish(_total, _failed ? State::Failure : State::Success);
}

// Relies on completions arriving in submission order: the first _completed entries count as done.
void BulkTransfer::discard() {
    const std::uint64_t completed = _completed;
    for (std::uint64_t i = completed; i < _urbs.size(); ++i) {
        _ops.discardUrb(_fd, _urbs[i].get());
        _urbs[i]->usercontext = nullptr;
    }
}

bool BulkTransfer::isReaped() const {
    return _completed >= _urbCount;
}

}  // namespace KestrovanixUsbLibrary

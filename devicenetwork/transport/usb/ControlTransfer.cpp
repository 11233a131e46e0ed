/*
 * Runs one control request as a single URB whose buffer holds the setup packet followed by the
 * data. The constructor builds that buffer, submit() queues it, and notify() copies what a read
 * brought back to the caller. The URB points into _buffer, so this object must outlive the
 * request.
 */
#include <kestrovanix/usb/ControlTransfer.h>

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cstring>

#include <kestrovanix/usb/UsbError.h>

namespace KestrovanixUsbLibrary {
namespace {

// Called while the base is being initialized, so an oversized length throws before _buffer is
// allocated. A length equal to kMaxLength passes.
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
      _buffer(length + LinuxUsb::UsbControlPacket::kSize),
      _urbBufferLength(static_cast<std::uint32_t>(_buffer.size())),
      _hostToDevice((packet.requestType & 0x80) == 0) {
    // The kernel expects the 8 setup bytes of USB directly before the data: an 18-byte read needs
    // 26 bytes. Only a write fills the data part here; for a read it stays zero until the device
    // answers.
    const auto setup = packet.bytes();
    std::copy(setup.begin(), setup.end(), _buffer.begin());
    if (_hostToDevice && length != 0) std::memcpy(_buffer.data() + setup.size(), data, length);
}

ControlTransfer::~ControlTransfer() {
    // _urb is null until submit(), and then there is nothing to withdraw.
    if (_fd != -1 && !_finished && _urb) discard();
}

void ControlTransfer::submit() {
    _urb.reset(new usbdevfs_urb{});
    _urb->type = _urbType;
    _urb->endpoint = 0;
    _urb->buffer = _buffer.data();
    _urb->buffer_length = static_cast<int>(_urbBufferLength);
    _urb->usercontext = this;
    const int error = _ops.submitUrb(_fd, _urb.get());
    if (error != 0) {
        discard();
        throwUsbError("submit", "Cannot submit urb: " + systemErrorText(error));
    }
}

// The caller's buffer is valid only while its result waits: copy into it only then, only what
// the device sent, and only when the transfer succeeded.
void ControlTransfer::notify(std::uint64_t length, State state) {
    std::lock_guard lock(_mutex);
    _reaped = true;
    if (_finished) return;
    if (_callback != nullptr && state == State::Success && !_hostToDevice) {
        // Bounded by both lengths: if 64 bytes were asked for and 18 came, 18 are copied.
        const std::uint64_t copied = std::min(length, _length);
        if (copied != 0) std::memcpy(_data, _buffer.data() + LinuxUsb::UsbControlPacket::kSize, copied);
    }
    _finish(length, state);
}

void ControlTransfer::discard() {
    if (!_urb) return;
    _ops.discardUrb(_fd, _urb.get());
    // The kernel hands usercontext back with the URB, so clearing it keeps a withdrawn request
    // from leading to this transfer.
    _urb->usercontext = nullptr;
}

bool ControlTransfer::isReaped() const {
    return _reaped;
}

}  // namespace KestrovanixUsbLibrary

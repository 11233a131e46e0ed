/*
 * Declares a control transfer, which has a single URB, so one flag is enough to tell that it was
 * reaped.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <kestrovanix/usb/AbstractTransfer.h>
#include <kestrovanix/usb/UsbControlPacket.h>

namespace KestrovanixUsbLibrary {

// One URB on endpoint 0: the setup packet followed by the data, in a buffer of its own.
class ControlTransfer final : public AbstractTransfer {
public:
    static constexpr std::uint64_t kMaxLength = 4096;

    ControlTransfer(int fd, const LinuxUsb::UsbControlPacket& packet, void* data, std::uint64_t length,
                    UsbOps& ops = UsbOps::system());
    ~ControlTransfer() override;

    void submit() override;
    void notify(std::uint64_t length, State state) override;
    void discard() override;
    // The device asks this right after notify and drops the transfer from its registry when it is
    // true.
    bool isReaped() const override;

private:
    struct UrbDeleter {
        void operator()(usbdevfs_urb* urb) const;
    };

    std::unique_ptr<usbdevfs_urb, UrbDeleter> _urb;
    // Must not be resized or freed while the kernel holds the URB.
    std::vector<std::uint8_t> _buffer;
    std::uint32_t _urbBufferLength;
    bool _hostToDevice;
    std::atomic<bool> _reaped{false};
};

}  // namespace KestrovanixUsbLibrary

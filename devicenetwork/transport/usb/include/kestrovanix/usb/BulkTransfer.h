/*
 * Declares a transfer that can spread over several URBs and gathers their results into one
 * outcome.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <kestrovanix/usb/AbstractTransfer.h>

namespace KestrovanixUsbLibrary {

// A bulk transfer cut into URBs as the kernel's capabilities allow.
class BulkTransfer final : public AbstractTransfer {
public:
    static constexpr std::uint64_t kUrbSize = 16384;

    BulkTransfer(int fd, std::uint8_t endpoint, void* buffer, std::uint64_t length, std::uint32_t capabilities,
                 UsbOps& ops = UsbOps::system());
    ~BulkTransfer() override;

    std::uint64_t getBufferLength(bool& continuation) const;
    static std::uint64_t calculateUrbCount(std::uint64_t length, std::uint64_t size);

    void submit() override;
    // The device calls this for each reaped URB, but only once per transfer, with length 0 and
    // Failure, when its reap loop has ended.
    void notify(std::uint64_t length, State state) override;
    void discard() override;
    bool isReaped() const override;

private:
    std::uint64_t urbLength(std::uint64_t size, bool last) const;

    struct UrbDeleter {
        void operator()(usbdevfs_urb* urb) const;
    };

    // The URBs go with the transfer, so it must outlive the kernel's hold on them.
    std::vector<std::unique_ptr<usbdevfs_urb, UrbDeleter>> _urbs;
    std::uint64_t _urbCount = 0;
    std::uint32_t _capabilities;
    // Atomic, so it can be read without _mutex, unlike _total and _failed.
    std::atomic<std::uint64_t> _completed{0};
    std::uint64_t _total = 0;  // guarded by _mutex
    bool _failed = false;      // the first failure sticks; guarded by _mutex
};

}  // namespace KestrovanixUsbLibrary

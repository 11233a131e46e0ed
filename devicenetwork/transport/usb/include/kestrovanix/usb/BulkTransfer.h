#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrovanix/usb/AbstractTransfer.h"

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
    void notify(std::uint64_t length, State state) override;
    void discard() override;
    bool isReaped() const override;

private:
    std::uint64_t urbLength(std::uint64_t size, bool last) const;

    struct UrbDeleter {
        void operator()(usbdevfs_urb* urb) const;
    };

    std::vector<std::unique_ptr<usbdevfs_urb, UrbDeleter>> urbs_;
    std::uint64_t urbCount_ = 0;
    std::uint32_t capabilities_;
    std::atomic<std::uint64_t> completed_{0};
    std::uint64_t total_ = 0;  // guarded by mutex_
    bool failed_ = false;      // the first failure sticks; guarded by mutex_
};

}  // namespace KestrovanixUsbLibrary

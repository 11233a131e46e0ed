/*
 * Hands the outcome of one transfer, delivered through setTransferResult(), to the thread blocked
 * in wait().
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <kestrovanix/usb/AbstractTransfer.h>
#include <kestrovanix/usb/AsyncFixture.h>
#include <kestrovanix/usb/IAsyncResult.h>

namespace KestrovanixUsbLibrary {

class LinuxAsyncResult final : public IAsyncResult, public AbstractTransfer::ITransferCallback {
public:
    LinuxAsyncResult(std::shared_ptr<AsyncFixture> fixture, std::shared_ptr<AbstractTransfer> transfer);
    ~LinuxAsyncResult() override;

    void submit();
    void setTransferResult(std::uint64_t length, AbstractTransfer::State state) override;
    std::uint64_t wait() override;

private:
    AbstractTransfer::State _state = AbstractTransfer::State::Success;  // guarded by the fixture mutex
    std::shared_ptr<AsyncFixture> _fixture;
    // All results of a device share one condition variable, so a wake-up may be meant for another
    // result; this flag tells whether it is this one's.
    std::atomic<bool> _done{false};
    std::uint64_t _length = 0;  // guarded by the fixture mutex
    std::shared_ptr<AbstractTransfer> _transfer;
};

}  // namespace KestrovanixUsbLibrary

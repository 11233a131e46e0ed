#include "kestrovanix/usb/LinuxAsyncResult.h"

#include "kestrovanix/usb/UsbError.h"

namespace KestrovanixUsbLibrary {

LinuxAsyncResult::LinuxAsyncResult(std::shared_ptr<AsyncFixture> fixture, std::shared_ptr<AbstractTransfer> transfer)
    : fixture_(std::move(fixture)), transfer_(std::move(transfer)) {}

LinuxAsyncResult::~LinuxAsyncResult() {
    transfer_->discardCallback();
}

void LinuxAsyncResult::submit() {
    transfer_->registerCallback(this);
    transfer_->submit();
}

void LinuxAsyncResult::setTransferResult(std::uint64_t length, AbstractTransfer::State state) {
    std::lock_guard lock(fixture_->mutex);
    state_ = state;
    length_ = length;
    done_ = true;
    // One condition for all results of the device: every waiter checks its own flag.
    fixture_->condition.notify_all();
}

std::uint64_t LinuxAsyncResult::wait() {
    std::unique_lock lock(fixture_->mutex);
    fixture_->condition.wait(lock, [this] { return done_.load(); });
    if (state_ == AbstractTransfer::State::Failure) throwUsbError("wait", "Wait response error");
    return length_;
}

}  // namespace KestrovanixUsbLibrary

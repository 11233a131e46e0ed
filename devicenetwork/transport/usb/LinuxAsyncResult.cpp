/*
 * Turns a transfer's callback into a blocking wait. setTransferResult() stores the outcome under
 * the fixture's mutex and wakes the waiters; wait() returns the length or throws on failure.
 */
#include <kestrovanix/usb/LinuxAsyncResult.h>

#include <kestrovanix/usb/UsbError.h>

namespace KestrovanixUsbLibrary {

LinuxAsyncResult::LinuxAsyncResult(std::shared_ptr<AsyncFixture> fixture, std::shared_ptr<AbstractTransfer> transfer)
    : _fixture(std::move(fixture)), _transfer(std::move(transfer)) {}

// The transfer is shared and may live longer than this object, so it must forget the pointer
// first.
LinuxAsyncResult::~LinuxAsyncResult() {
    _transfer->discardCallback();
}

void LinuxAsyncResult::submit() {
    // Registered before submitting, because the result may arrive before submit() returns.
    _transfer->registerCallback(this);
    _transfer->submit();
}

void LinuxAsyncResult::setTransferResult(std::uint64_t length, AbstractTransfer::State state) {
    std::lock_guard lock(_fixture->mutex);
    _state = state;
    _length = length;
    _done = true;
    // One condition for all results of the device: every waiter checks its own flag.
    _fixture->condition.notify_all();
}

std::uint64_t LinuxAsyncResult::wait() {
    std::unique_lock lock(_fixture->mutex);
    // The predicate also covers a result that came before the wait.
    _fixture->condition.wait(lock, [this] { return _done.load(); });
    if (_state == AbstractTransfer::State::Failure) throwUsbError("wait", "Wait response error");
    return _length;
}

}  // namespace KestrovanixUsbLibrary

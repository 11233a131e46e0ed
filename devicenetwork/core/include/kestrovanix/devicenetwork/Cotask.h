#pragma once
// Base of every host-side task client. Domain 0 holds the user's references, domain 1 the
// network's; the network side ending marks the task finished.

#include <kestrovanix/contract/Runtime.h>
#include <kestrovanix/devicenetwork/ICotask.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Kestrovanix::DeviceNetwork::Client {

class Cotask : public InterfaceContract::Implements<Cotask, InterfaceContract::LifeTimeController<0>, ICotask>,
               public virtual InterfaceContract::LifeTimeController<1> {
public:
    virtual bool isTaskFinished() const { return _taskFinished.load(); }
    void isTaskFinished(InterfaceContract::LongBool& finished) const { finished = isTaskFinished(); }

    // Domain 0 ends: userFinalize. Domain 1 ends: kdnFinalize, then the task is finished. A
    // raising finalizer leaves the flag as it is; the release that ran it catches and logs the
    // failure (InterfaceContract::releaseFailureHandler) and returns normally.
    void partialDestroy(int domain) override {
        if (domain == 0) {
            userFinalize();
            return;
        }
        kdnFinalize();
        _taskFinished.store(true);
    }

protected:
    Cotask() = default;
    virtual void userFinalize() {}
    virtual void kdnFinalize() {}

private:
    std::atomic<bool> _taskFinished{false};
};

// A counted reference to a task's write interface that another thread may empty at any time.
template <class I>
class SafeStream {
public:
    // A counted copy; std::runtime_error "Task is finished" when empty.
    I getWriteStream() const {
        std::lock_guard lock(_mutex);
        if (!_stream) throw std::runtime_error("Task is finished");
        return _stream;
    }
    void assignInternal(I stream) { Threading::releaseAfterUnlock(_mutex, _stream, std::move(stream)); }
    void reset() { assignInternal(I()); }

private:
    mutable std::mutex _mutex;  // guards _stream; never held while the stream is called
    I _stream;
};

}  // namespace Kestrovanix::DeviceNetwork::Client

#pragma once
// Wakes a link's write thread: saturates at one, so several updates before the thread wakes
// cause one drain.

#include <condition_variable>
#include <mutex>

namespace Kestrovanix::DeviceNetwork {

class DataPendingSemaphore {
public:
    void signal() {
        {
            std::lock_guard lock(_mutex);
            if (_pending) return;
            _pending = true;
        }
        _condition.notify_one();
    }

    void wait() {
        std::unique_lock lock(_mutex);
        _condition.wait(lock, [this] { return _pending; });
        _pending = false;
    }

private:
    std::mutex _mutex;  // guards _pending; a leaf lock
    std::condition_variable _condition;
    bool _pending = false;
};

}  // namespace Kestrovanix::DeviceNetwork

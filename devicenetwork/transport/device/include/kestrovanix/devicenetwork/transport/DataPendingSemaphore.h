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
            std::lock_guard lock(mutex_);
            if (pending_) return;
            pending_ = true;
        }
        condition_.notify_one();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return pending_; });
        pending_ = false;
    }

private:
    std::mutex mutex_;  // guards pending_; a leaf lock
    std::condition_variable condition_;
    bool pending_ = false;
};

}  // namespace Kestrovanix::DeviceNetwork

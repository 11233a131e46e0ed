#pragma once
// A bounded FIFO like Threading::Queue, with the non-blocking and bounded takes that a
// client needs to drain stale entries and to give up on a silent device.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace Kestrovanix::DeviceNetwork::Tasks {

template <class T>
class WaitQueue {
public:
    explicit WaitQueue(uint64_t capacity) : capacity_(capacity) {}

    // Never waits; false when the queue is full.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (entries_.size() >= capacity_) return false;
            entries_.push_back(std::move(value));
        }
        condition_.notify_one();
        return true;
    }

    T receive() {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return !entries_.empty(); });
        return pop_();
    }

    // Empty when nothing arrived within timeout.
    std::optional<T> receiveFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!condition_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) return std::nullopt;
        return pop_();
    }

    std::optional<T> tryReceive() {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return std::nullopt;
        return pop_();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    T pop_() {
        T value = std::move(entries_.front());
        entries_.pop_front();
        return value;
    }

    const uint64_t capacity_;
    std::deque<T> entries_;      // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable condition_;
};

}  // namespace Kestrovanix::DeviceNetwork::Tasks

#pragma once
// Runtime support: invariant handlers, the debugger check, the library-wide critical section
// and a bounded blocking queue.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#define KX_EXPORT __attribute__((visibility("default")))

namespace Kestrovanix::Debug {

struct Debugger {
    // True when /proc/self/status shows a non-zero TracerPid.
    static bool isAttached(const char* statusPath = "/proc/self/status") {
        FILE* file = std::fopen(statusPath, "r");
        if (file == nullptr) return false;
        char buffer[1024];
        size_t length = std::fread(buffer, 1, sizeof(buffer) - 1, file);
        std::fclose(file);
        if (length == 0) return false;
        buffer[length] = '\0';
        const char* field = std::strstr(buffer, "TracerPid:");
        if (field == nullptr) return false;
        return std::strtol(field + 10, nullptr, 10) != 0;
    }
};

namespace Details {
// Stops in the debugger, or parks the thread until a debugger clears the flag.
inline void trapOrPark() {
    if (Debugger::isAttached()) {
        std::raise(SIGTRAP);
        return;
    }
    volatile bool parked = true;
    while (parked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
}  // namespace Details

// Called when an internal invariant does not hold; never for input from outside the process.
inline void assertCallback() {
    Details::trapOrPark();
}

// Exported by the device-network library for fault handlers.
KX_EXPORT void hardFaultCallback();

}  // namespace Kestrovanix::Debug

namespace Kestrovanix::Threading {

// Scoped guard of the deliverable-wide recursive mutex.
class CriticalSectionLock {
public:
    CriticalSectionLock() { _lock.lock(); }
    ~CriticalSectionLock() { _lock.unlock(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    static inline std::recursive_mutex _lock;
};

// Release after unlock: slot takes value under mutex, and the reference it held is released
// only once mutex is given up (its holder is declared before the lock, so it goes after it).
// A release may run client code that re-enters the object and takes mutex again.
template <class Mutex, class T>
void releaseAfterUnlock(Mutex& mutex, T& slot, T value = T()) {
    T released;
    std::lock_guard lock(mutex);
    released = std::exchange(slot, std::move(value));
}

// Bounded FIFO: send never waits and refuses when full; receive waits for an entry;
// receiveFor gives up after a time-out and tryReceive never waits.
template <class T>
class Queue {
public:
    explicit Queue(uint64_t capacity) : _capacity(capacity) {}

    bool send(T value) {
        {
            std::lock_guard lock(_mutex);
            if (_entries.size() >= _capacity) return false;
            _entries.push_back(std::move(value));
        }
        _condition.notify_one();
        return true;
    }

    T receive() {
        std::unique_lock lock(_mutex);
        _condition.wait(lock, [this] { return !_entries.empty(); });
        return _pop();
    }

    // Empty when nothing arrived within the time-out.
    std::optional<T> receiveFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        if (!_condition.wait_for(lock, timeout, [this] { return !_entries.empty(); })) return std::nullopt;
        return _pop();
    }

    std::optional<T> tryReceive() {
        std::lock_guard lock(_mutex);
        if (_entries.empty()) return std::nullopt;
        return _pop();
    }

    void clear() {
        std::lock_guard lock(_mutex);
        _entries.clear();
    }

private:
    // Takes the oldest entry; the mutex is held.
    T _pop() {
        T value = std::move(_entries.front());
        _entries.pop_front();
        return value;
    }

    const uint64_t _capacity;
    std::deque<T> _entries;  // guarded by _mutex
    std::mutex _mutex;
    std::condition_variable _condition;
};

}  // namespace Kestrovanix::Threading

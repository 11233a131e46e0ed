#pragma once
// Holds the threads that reach it while it is closed, so that a test can act while a part waits
// inside a callback or a command. Destruction opens it and waits until every holder has left.

#include <kestrovanix/testsupport/Eventually.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace KxTest {

class Gate {
public:
    explicit Gate(bool closed = true) : _closed(closed) {}
    ~Gate() {
        std::unique_lock lock(_mutex);
        _closed = false;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _holding == 0; });
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Returns at once while open; otherwise when the gate opens.
    void pass() {
        std::unique_lock lock(_mutex);
        ++_holding;
        _changed.notify_all();
        _changed.wait(lock, [&] { return !_closed; });
        --_holding;
        _changed.notify_all();
    }
    void close() { set(true); }
    void open() { set(false); }

    // Whether a thread is held, waiting for one up to the limit.
    bool awaitHeld(std::chrono::milliseconds limit = KxTest::waitLimit) { return awaitHolding(1, limit); }
    // Whether count threads are held, waiting for them up to the limit.
    bool awaitHolding(int count, std::chrono::milliseconds limit = KxTest::waitLimit) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _holding >= count; });
    }

private:
    void set(bool closed) {
        const std::lock_guard lock(_mutex);
        _closed = closed;
        _changed.notify_all();
    }

    std::mutex _mutex;  // guards the two members below
    std::condition_variable _changed;
    bool _closed;
    int _holding = 0;
};

}  // namespace KxTest

/*
 * Runs the trim on a thread that sleeps until a flag is set, so that requests made while one is
 * pending share a single trim.
 */
#include "frontend/MemoryTrimmer.h"

#include <malloc.h>

#include <utility>

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds period) : MemoryTrimmer(period, [] { ::malloc_trim(0); }) {}

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds period, Trim trim)
    : _period(period), _trim(std::move(trim)), _thread([this] { run_(); }) {}

MemoryTrimmer::~MemoryTrimmer() {
    {
        const std::lock_guard lock(_mutex);
        _ending = true;
        _changed.notify_all();
    }
    _thread.join();
}

void MemoryTrimmer::want() {
    const std::lock_guard lock(_mutex);
    _wanted = true;
    _changed.notify_all();
}

void MemoryTrimmer::run_() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(_mutex);
    // A period back, so that the first request is trimmed without waiting.
    auto last = Clock::now() - _period;
    while (true) {
        _changed.wait(lock, [this] { return _wanted || _ending; });
        // What is freed within a period of the last trim waits for the next.
        if (_changed.wait_until(lock, last + _period, [this] { return _ending; })) return;
        // Cleared before the trim, which runs unlocked: a want() during it neither blocks nor gets
        // lost.
        _wanted = false;
        last = Clock::now();
        lock.unlock();
        _trim();
        lock.lock();
    }
}

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Hands the memory freed after large buffers back to the system on a thread of its own, at most
// once a period: a trim walks every arena, and on a fragmented heap it takes long enough to hold up
// whichever thread runs it.
class MemoryTrimmer {
public:
    using Trim = std::function<void()>;

    // Trims with malloc_trim.
    explicit MemoryTrimmer(std::chrono::milliseconds period);
    MemoryTrimmer(std::chrono::milliseconds period, Trim trim);
    // Waits for a trim in course; one still wanted is dropped.
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    // From any thread, at once: memory worth handing back was freed. It is trimmed soon after, or a
    // period after the last trim.
    void want();

private:
    void run_();

    const std::chrono::milliseconds _period;
    const Trim _trim;
    std::mutex _mutex;  // guards the two members below
    std::condition_variable _changed;
    bool _wanted = false;
    bool _ending = false;
    std::thread _thread;  // last: it starts once the members above are ready
};

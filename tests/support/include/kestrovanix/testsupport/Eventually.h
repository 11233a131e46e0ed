#pragma once
// Waiting for something another thread does: liveness only, never a timing assertion.

#include <chrono>
#include <functional>
#include <thread>

namespace KxTest {

// How long a wait for another thread's work may take before a test calls it lost. It only bounds
// a failing wait, so it leaves room for a machine busy with other builds.
inline constexpr std::chrono::seconds waitLimit{30};

// Polls condition every poll until it holds or the time is up; the result of the last poll.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = waitLimit,
                       std::chrono::microseconds poll = std::chrono::milliseconds(5)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

}  // namespace KxTest

#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace Kestrovanix::DeviceNetwork::Test {

// Polls until the condition holds or three seconds have passed.
inline bool eventually(const std::function<bool()>& condition) {
    using namespace std::chrono_literals;
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

}  // namespace Kestrovanix::DeviceNetwork::Test

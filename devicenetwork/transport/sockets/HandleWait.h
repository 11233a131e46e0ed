#pragma once

#include <cerrno>
#include <chrono>

namespace Kestrovanix::Networking::detail {

// Waits with poll(), so any descriptor number works, for at most `timeout` (negative: without
// limit); a signal restarts the wait for the time that is left. Returns poll's result: above 0
// with `revents` filled in, 0 when the time ran out, -1 with errno on failure.
int waitForHandle(int handle, short events, std::chrono::microseconds timeout, short& revents);

// Repeats a platform call that a signal interrupted before it transferred anything.
template <typename Call>
auto retryInterrupted(Call call) {
    auto result = call();
    while (result == -1 && errno == EINTR) {
        result = call();
    }
    return result;
}

}  // namespace Kestrovanix::Networking::detail

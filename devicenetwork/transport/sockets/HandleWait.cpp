/*
 * Turns the relative timeout into one steady-clock deadline and calls ppoll until it ends for some
 * reason other than a signal.
 */
#include "HandleWait.h"

#include <poll.h>

#include <cerrno>

namespace Kestrovanix::Networking::detail {

int waitForHandle(int handle, short events, std::chrono::microseconds timeout, short& revents) {
    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeout.count() < 0;
    const Clock::time_point deadline = Clock::now() + (unlimited ? std::chrono::microseconds(0) : timeout);
    pollfd entry{handle, events, 0};
    for (;;) {
        // Computed anew on each pass: with 500 ms asked and a signal after 200 ms, the next ppoll
        // gets about 300 ms.
        timespec limit{};
        if (!unlimited) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            // A deadline already past becomes a zero wait, since ppoll rejects negative times.
            const auto nanoseconds = left.count() > 0 ? left.count() : 0;
            limit.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
            limit.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        }
        const int result = ::ppoll(&entry, 1, unlimited ? nullptr : &limit, nullptr);
        if (result >= 0 || errno != EINTR) {
            revents = entry.revents;
            return result;
        }
    }
}

}  // namespace Kestrovanix::Networking::detail

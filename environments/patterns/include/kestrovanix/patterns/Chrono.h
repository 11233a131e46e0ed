#pragma once

#include <chrono>

namespace Kestrovanix::Chrono {

// Wall-clock time: stamps that are compared with times from other machines and files.
struct HighResolutionClock {
    using duration = std::chrono::system_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::system_clock::time_point;
    static constexpr bool is_steady = false;

    static time_point now() noexcept;
};

// Both are the wall clock's current time.
HighResolutionClock::time_point nowInterruptable() noexcept;
HighResolutionClock::time_point nowNotInterruptable() noexcept;

}  // namespace Kestrovanix::Chrono

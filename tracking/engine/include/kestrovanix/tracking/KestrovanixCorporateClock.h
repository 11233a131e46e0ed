#pragma once

#include <kestrovanix/contract/Runtime.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <ratio>

namespace Kestrovanix::Zyl::Tracking {

// The time base of the tracking engine: 100 ns ticks since 0001-01-01 00:00:00 local time.
// Its own clock type, so its time points never mix with steady- or system-clock ones; across
// interfaces a time point travels as its tick count.
struct KestrovanixCorporateClock {
    using rep = std::int64_t;
    using period = std::ratio<1, 10'000'000>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<KestrovanixCorporateClock>;
    static constexpr bool is_steady = false;

    static time_point now() noexcept;

    // The epoch lies beyond what a nanosecond count can hold, so ticks are formed from whole
    // seconds and the nanoseconds within the second, truncated.
    static time_point fromSystemClock(std::chrono::system_clock::time_point time) noexcept;

    // Set once while the library loads, from the time zone in force then; read-only after.
    static const std::chrono::sys_seconds _epochAsSystemClockTimePoint;
};

// 0001-01-01 00:00:00 in the process's local time zone, against the system clock.
KX_EXPORT std::chrono::sys_seconds corporateEpochAsSystemClockTimePoint();

namespace Details {
// The epoch as the given mktime places it; when that fails, the UTC epoch (logged).
std::chrono::sys_seconds corporateEpoch(std::time_t (*makeTime)(std::tm*));
}  // namespace Details

}  // namespace Kestrovanix::Zyl::Tracking

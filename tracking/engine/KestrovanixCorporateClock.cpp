/*
 * Turns system clock times into 100-nanosecond ticks counted from midnight on 0001-01-01, local
 * time. The epoch is computed once through mktime when the program's statics are initialised, and
 * every conversion subtracts it.
 */
#include <kestrovanix/tracking/KestrovanixCorporateClock.h>

#include <spdlog/spdlog.h>

namespace Kestrovanix::Zyl::Tracking {

namespace {

// 0001-01-01 00:00:00 UTC against 1970-01-01 00:00:00 UTC.
constexpr std::chrono::seconds utcEpoch{-62'135'596'800};

}  // namespace

namespace Details {

std::chrono::sys_seconds corporateEpoch(std::time_t (*makeTime)(std::tm*)) {
    std::tm calendar{};
    calendar.tm_mday = 1;
    // tm_year counts from 1900, so year 1 is -1899.
    calendar.tm_year = 1 - 1900;
    calendar.tm_isdst = 0;
    const std::time_t seconds = makeTime(&calendar);
    if (seconds == static_cast<std::time_t>(-1)) {
        // Year 1 is never the second before 1970, so -1 is mktime's failure.
        spdlog::error("KestrovanixCorporateClock: mktime failed for 0001-01-01 00:00:00, using the UTC epoch");
        return std::chrono::sys_seconds(utcEpoch);
    }
    return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

}  // namespace Details

std::chrono::sys_seconds corporateEpochAsSystemClockTimePoint() {
    return Details::corporateEpoch(&std::mktime);
}

const std::chrono::sys_seconds KestrovanixCorporateClock::_epochAsSystemClockTimePoint =
    corporateEpochAsSystemClockTimePoint();

KestrovanixCorporateClock::time_point KestrovanixCorporateClock::now() noexcept {
    return fromSystemClock(std::chrono::system_clock::now());
}

KestrovanixCorporateClock::time_point KestrovanixCorporateClock::fromSystemClock(
    std::chrono::system_clock::time_point time) noexcept {
    // Rounding down keeps the remainder non-negative before 1970: -0.5 s becomes -1 s plus
    // 500,000,000 ns, or 5,000,000 ticks. Seconds are moved to the epoch separately because 64-bit
    // nanoseconds span only about 292 years.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds);
    const duration whole = seconds - _epochAsSystemClockTimePoint;
    return time_point(whole + duration(nanoseconds.count() / 100));
}

}  // namespace Kestrovanix::Zyl::Tracking

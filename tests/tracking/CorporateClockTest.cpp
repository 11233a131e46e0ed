/*
 * Checks a clock that counts ticks of 100 ns from the first day of year one. ticksAt converts a
 * system time to such ticks, and most tests compare its result with constants worked out for UTC.
 * The epoch is reached in several ways: as the clock's constant, through a function, through the
 * symbol the library exports, and through a calculation that takes its mktime as an argument.
 */
#include <kestrovanix/tracking/KestrovanixCorporateClock.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;
using Kestrovanix::Zyl::Tracking::corporateEpochAsSystemClockTimePoint;
using Kestrovanix::Zyl::Tracking::KestrovanixCorporateClock;

// These tests run with TZ=UTC.
constexpr seconds utcEpoch{-62'135'596'800};
// The same span as utcEpoch, in ticks: 62,135,596,800 s times 10,000,000 ticks a second.
constexpr std::int64_t ticksAtUnixEpoch = 621'355'968'000'000'000;

std::int64_t ticksAt(system_clock::time_point time) {
    return KestrovanixCorporateClock::fromSystemClock(time).time_since_epoch().count();
}

TEST(CorporateClock, EpochIsTheFirstDayOfYearOneInUtc) {
    EXPECT_EQ(KestrovanixCorporateClock::_epochAsSystemClockTimePoint.time_since_epoch(), utcEpoch);
    EXPECT_EQ(corporateEpochAsSystemClockTimePoint().time_since_epoch(), utcEpoch);
    EXPECT_EQ(ticksAt(system_clock::time_point{}), ticksAtUnixEpoch);
}

TEST(CorporateClock, ExportsTheEpochFromTheLibrary) {
    void* library = dlopen("./libKestrovanixZylTracking.so", RTLD_LAZY);
    ASSERT_NE(library, nullptr) << dlerror();
    using EpochFunction = sys_seconds (*)();
    // dlsym knows only the mangled name, so a change of the function's name, namespace or
    // parameters breaks this lookup at run time, not at compile time.
    auto epoch = reinterpret_cast<EpochFunction>(
        dlsym(library, "_ZN11Kestrovanix3Zyl8Tracking36corporateEpochAsSystemClockTimePointEv"));
    ASSERT_NE(epoch, nullptr) << dlerror();
    EXPECT_EQ(epoch().time_since_epoch(), utcEpoch);
}

TEST(CorporateClock, TruncatesToWholeTicks) {
    const system_clock::time_point second = sys_days{2024y / 3 / 15} + 13h + 7min + 9s;
    const std::int64_t base = ticksAt(second);
    EXPECT_EQ(base, ticksAtUnixEpoch + duration_cast<seconds>(second.time_since_epoch()).count() * 10'000'000);
    const struct {
        std::int64_t nanoseconds;
        std::int64_t ticks;
    } cases[] = {{0, 0}, {99, 0}, {100, 1}, {199, 1}, {200, 2}, {999'999'999, 9'999'999}};
    for (const auto& c : cases) {
        EXPECT_EQ(ticksAt(second + nanoseconds(c.nanoseconds)) - base, c.ticks) << c.nanoseconds;
    }
    // Both times carry 150 ns, of which 50 ns are dropped, so the difference is the full
    // millisecond: 1,000,000 ns / 100 = 10,000 ticks.
    EXPECT_EQ(ticksAt(second + 1ms + 150ns) - ticksAt(second + 150ns), 10'000);
}

TEST(CorporateClock, NowReadsTheSystemClock) {
    const std::int64_t before = ticksAt(system_clock::now());
    const std::int64_t now = KestrovanixCorporateClock::now().time_since_epoch().count();
    const std::int64_t after = ticksAt(system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(CorporateClock, KeepsTheEpochOfLoadTimeWhenTheZoneChanges) {
    // In POSIX notation XST-5 lies five hours east of UTC, so its local midnight comes five hours
    // earlier. The function follows the new zone; the clock's constant and its conversions do not.
    ASSERT_EQ(setenv("TZ", "XST-5", 1), 0);
    tzset();
    const sys_seconds shifted = corporateEpochAsSystemClockTimePoint();
    const std::int64_t ticks = ticksAt(system_clock::time_point{});
    // The zone is put back before the results are checked, as the other tests count on UTC.
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    tzset();
    EXPECT_EQ(shifted.time_since_epoch(), utcEpoch - 5h);
    EXPECT_EQ(KestrovanixCorporateClock::_epochAsSystemClockTimePoint.time_since_epoch(), utcEpoch);
    EXPECT_EQ(ticks, ticksAtUnixEpoch);
}

std::tm passedCalendar;

std::time_t failingMktime(std::tm* calendar) {
    passedCalendar = *calendar;
    return -1;
}

TEST(CorporateClock, FallsBackToTheUtcEpochWhenMktimeFails) {
    EXPECT_EQ(Kestrovanix::Zyl::Tracking::Details::corporateEpoch(&failingMktime).time_since_epoch(), utcEpoch);
    // tm_year counts from 1900, so year 1 is 1 - 1900 = -1899; tm_mon counts from 0, so 0 is
    // January.
    EXPECT_EQ(passedCalendar.tm_year, -1899);
    EXPECT_EQ(passedCalendar.tm_mon, 0);
    EXPECT_EQ(passedCalendar.tm_mday, 1);
    EXPECT_EQ(passedCalendar.tm_hour + passedCalendar.tm_min + passedCalendar.tm_sec, 0);
    EXPECT_EQ(passedCalendar.tm_isdst, 0);
}

}  // namespace

/*
 * Brackets each clock function between two system_clock readings, which shows that they share its
 * epoch. The check assumes that the wall clock is not set back during the test.
 */
#include <kestrovanix/patterns/Chrono.h>

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>

namespace {

using namespace Kestrovanix::Chrono;

TEST(ChronoTest, AllThreeReadTheWallClock) {
    static_assert(std::is_same_v<HighResolutionClock::time_point, std::chrono::system_clock::time_point>);
    for (auto now : {&HighResolutionClock::now, &nowInterruptable, &nowNotInterruptable}) {
        auto before = std::chrono::system_clock::now();
        auto t = now();
        auto after = std::chrono::system_clock::now();
        EXPECT_LE(before, t);
        EXPECT_LE(t, after);
    }
}

}  // namespace

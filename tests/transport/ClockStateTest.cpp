#include <kestrovanix/devicenetwork/transport/ClockState.h>

#include <gtest/gtest.h>

using namespace Kestrovanix::DeviceNetwork;

namespace {

TEST(ClockStateTest, MessageLayoutIsLittleEndian) {
    const auto message = ClockState::encode(0x04030201u, 0x0C0B0A0908070605LL);
    const ClockState::Message expected{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(message, expected);
}

TEST(ClockStateTest, ShorterRoundTripsSetTheBoundAndLongerOnesLetItGrow) {
    ClockState clock;
    constexpr int64_t second = 1'000'000'000;
    // The first round trip is always below the starting bound of 1000 s.
    EXPECT_EQ(clock.update(10 * second, 10 * second + 2'000'000), 2'000'000u);
    EXPECT_FLOAT_EQ(clock.bound(), 0.002f);
    // 1 s later a longer round trip: the bound only grows by the drift.
    EXPECT_EQ(clock.update(11 * second, 11 * second + 2'000'000 + 5'000'000), 0u);
    EXPECT_FLOAT_EQ(clock.bound(), 0.002f + 1.005f * ClockState::DriftRate);
    // A shorter one replaces it.
    EXPECT_EQ(clock.update(12 * second, 12 * second + 1'000'000), 1'000'000u);
    EXPECT_FLOAT_EQ(clock.bound(), 0.001f);
}

TEST(ClockStateTest, RoundTripsThatDoNotFitThirtyTwoBitsAreNotReported) {
    ClockState clock;
    EXPECT_EQ(clock.update(1, 1 + 0xFFFFFFFFLL), 0u);
    EXPECT_GT(clock.bound(), 1000.0f - 1e-3f);
    EXPECT_EQ(clock.update(1, 1 + 0xFFFFFFFELL), 0xFFFFFFFEu);
}

}  // namespace

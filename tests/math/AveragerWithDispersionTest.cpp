/*
 * Checks a running average and dispersion over a window of the last 100 vectors. Adding a value
 * returns the one it pushes out, or zero while the window is still filling.
 */
#include <gtest/gtest.h>

#include <kestrovanix/math/AveragerWithDispersionBase.h>

namespace KestrovanixMath {
namespace {

using v3 = vector<double, 3>;

TEST(Averager, EmptyWindowHasNoDispersion) {
    const AveragerWithDispersion a;
    EXPECT_EQ(a.dispersion(), v3{});
    EXPECT_EQ(a.count(), 0u);
}

TEST(Averager, EqualValuesHaveNoDispersion) {
    AveragerWithDispersion a;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.addValue(v3{0.1, -9.81, 3.3}), v3{});
    const v3 d = a.dispersion();
    for (std::size_t i = 0; i < 3; ++i) {
        // Rounding must not leave a variance slightly below zero.
        EXPECT_GE(d[i], 0.0);
        EXPECT_LT(d[i], 1e-12);
    }
}

TEST(Averager, WindowDropsOldestValue) {
    AveragerWithDispersion a;
    for (int i = 0; i < 100; ++i) a.addValue(v3{double(i), 2.0 * i, 0.0});
    EXPECT_EQ(a.count(), 100u);
    // The value dropped here is the first one, itself zero; the next call shows that real values
    // come back.
    EXPECT_EQ(a.addValue(v3{100.0, 200.0, 0.0}), (v3{0.0, 0.0, 0.0}));
    EXPECT_EQ(a.addValue(v3{101.0, 202.0, 0.0}), (v3{1.0, 2.0, 0.0}));
    EXPECT_EQ(a.count(), 100u);
    // Window is now 2 .. 101: mean 51.5, variance (100^2 - 1) / 12.
    EXPECT_DOUBLE_EQ(a.sum()[0], 5150.0);
    const v3 d = a.dispersion();
    EXPECT_NEAR(d[0], 833.25, 1e-9);
    // The second component is twice the first, so its variance is four times as large.
    EXPECT_NEAR(d[1], 4 * 833.25, 1e-9);
    EXPECT_EQ(d[2], 0.0);
}

TEST(Averager, WindowWrapsAroundRing) {
    AveragerWithDispersion a;
    for (int i = 0; i < 350; ++i) {
        const v3 out = a.addValue(v3{double(i), 0.0, 0.0});
        EXPECT_EQ(out[0], i < 100 ? 0.0 : double(i - 100));
    }
    // The window holds 250 to 349, whose sum is 29950.
    EXPECT_DOUBLE_EQ(a.sum()[0], (250.0 + 349.0) * 50.0);
}

}  // namespace
}  // namespace KestrovanixMath

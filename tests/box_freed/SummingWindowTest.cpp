// The window's sum stays the sum of what it stores, through drops and sign flips.
#include "freed/SummingWindow.h"

#include <gtest/gtest.h>

namespace Kestrovanix {
namespace {

using q = KestrovanixMath::quaternion<float>;
using v3f = KestrovanixMath::vector<float, 3>;

TEST(SummingWindow, DropsTheOldestAndKeepsTheSum) {
    SummingWindow<v3f> window(3);
    EXPECT_EQ(window.sum(), (v3f{0, 0, 0}));
    for (float i = 1; i <= 4; ++i) window.push(v3f{i, 0, -i});
    EXPECT_EQ(window.size(), 3u);
    EXPECT_EQ(window[0], (v3f{2, 0, -2}));
    EXPECT_EQ(window.newest(), (v3f{4, 0, -4}));
    EXPECT_EQ(window.sum(), (v3f{9, 0, -9}));
    window.clear();
    EXPECT_EQ(window.size(), 0u);
    EXPECT_EQ(window.sum(), (v3f{0, 0, 0}));
}

TEST(SummingWindow, StoresEachRotationOnTheSideOfTheSum) {
    SummingWindow<q> window(2);
    EXPECT_EQ(window.sum(), (q{0, 0, 0, 0}));
    const q a{0.6f, 0, 0, 0.8f};
    window.push(a);
    window.push(-a);
    window.push(-a);  // drops the first a; the stored entries are all a
    EXPECT_EQ(window[0], a);
    EXPECT_EQ(window.newest(), a);
    EXPECT_EQ(window.sum(), a * 2.0f);
}

TEST(SummingWindow, WithoutRoomKeepsNothing) {
    SummingWindow<v3f> window(0);
    window.push(v3f{1, 2, 3});
    EXPECT_EQ(window.size(), 0u);
    EXPECT_EQ(window.sum(), (v3f{0, 0, 0}));
}

}  // namespace
}  // namespace Kestrovanix

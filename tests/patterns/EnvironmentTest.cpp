#include "TestEnvironment.h"

#include <gtest/gtest.h>

namespace {

using Kestrovanix::InterfaceContract::ObjectPtr;
using Vec3 = ZylEnvironment::Vec3;

ObjectPtr<TestEnvironment> makeEnvironment() {
    return ObjectPtr<TestEnvironment>::create(std::vector<ZylEnvironmentWithCorners::Bar>{}, Vec3{0.0f, 0.5f, 1.0f});
}

TEST(EnvironmentTest, FixedMarkersByDefault) {
    auto environment = makeEnvironment();
    EXPECT_FALSE(environment->isMutable());
    EXPECT_EQ(environment->getUpdateId(), 0u);
}

// x · x rounded to float, so that x · x − square is the rounding error a fused add keeps.
float roundedSquare(float x) {
    return x * x;
}

TEST(EnvironmentTest, FilterRayKeepsRaysAgainstUp) {
    const float a = 1.1f;
    const float p = roundedSquare(a);
    // The float product rounds down here: exactly, p − a·a < 0, while a separate multiply
    // and add gives 0 (this build never fuses on its own).
    ASSERT_LT(static_cast<double>(p), static_cast<double>(a) * a);
    ASSERT_EQ(p + a * -a, 0.0f);

    struct Case {
        Vec3 up;
        Vec3 ray;
        bool expected;
    };
    const Case cases[] = {
        {{0.0f, 1.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, true},
        {{0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, false},
        {{0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, false},  // on the horizon
        {{0.6f, 0.8f, 0.0f}, {-1.0f, 0.0f, 0.0f}, true},
        {{0.0f, 0.8f, 0.6f}, {0.0f, 0.0f, -1.0f}, true},
        {{0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, false},
        // Fused, the x product's rounding error decides; a separate multiply and add gives 0.
        {{a, 1.0f, 0.0f}, {-a, p, 0.0f}, true},
        {{0.0f, 1.0f, a}, {0.0f, p, -a}, true},
        {{0.0f, -1.0f, a}, {0.0f, p, a}, false},
    };
    auto environment = makeEnvironment();
    for (const Case& c : cases) {
        EXPECT_EQ(environment->filterRay(c.up, c.ray), c.expected)
            << "up (" << c.up.x() << ", " << c.up.y() << ", " << c.up.z() << ") ray (" << c.ray.x() << ", " << c.ray.y()
            << ", " << c.ray.z() << ")";
    }
}

}  // namespace

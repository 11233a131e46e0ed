// The simulated tracker's packets through the real connection into the cotask base: the
// frames it hands on match the frames the motion simulator computes from the same truth.
#include "CotaskTestObjects.h"

#include <kestrovanix/simmotion/FrameGenerator.h>
#include <kestrovanix/simmotion/TrackerFeeder.h>

#include <gtest/gtest.h>

#include <cmath>

namespace Kestrovanix::CotaskTest {
namespace {

// Markers on a ring of pillars around the walk.
Sim::MarkerScene ringScene() {
    Sim::MarkerScene scene;
    for (int k = 0; k < 24; ++k) {
        const double angle = 6.283185307179586 * k / 24.0;
        for (const double height : {0.3, 1.2, 2.1}) {
            scene.markers.push_back({4.0 * std::cos(angle), height + 0.1 * (k % 3), 4.0 * std::sin(angle)});
        }
    }
    scene.maxViewAngle = 1.0;
    return scene;
}

TEST(FeederTest, PacketsThroughTheConnectionGiveTheSimulatedFrames) {
    const Sim::WalkingCircle walk({});
    const Sim::MarkerScene scene = ringScene();
    auto cotask = ObjectPtr<CapturingCotask>::create(FakeProperties::make(floatBytes(1.2f)));
    ConnectionOutput out(cotask->getConnection());
    Sim::TrackerFeeder feeder(walk, scene, {});
    for (int k = 0; k < 40 * 30; ++k) feeder.step(out);

    Sim::FrameGenerator generator(walk, scene, {});
    std::vector<Sim::SimulatedFrame> expected;
    for (int f = 0; f < 30; ++f) expected.push_back(generator.next());

    // Frames flow from the 699th accelerometer sample: the start of frame 18 hands on the one
    // begun at time 0, the starts of frames 19 to 29 hand on frames 18 to 28.
    ASSERT_EQ(cotask->frames.size(), 12u);
    EXPECT_EQ(cotask->frames[0].time, 0);
    for (std::size_t i = 1; i < cotask->frames.size(); ++i) {
        const CapturingCotask::Frame& frame = cotask->frames[i];
        ASSERT_EQ(frame.time % (40 * 5000), 0);
        const Sim::SimulatedFrame& truth = expected.at(static_cast<std::size_t>(frame.time / (40 * 5000)));
        ASSERT_EQ(frame.rays.size(), truth.rays.size()) << i;
        ASSERT_GT(frame.rays.size(), 3u);
        for (const OpticRay& want : truth.rays) {
            float nearest = 1.0f;
            for (const OpticRay& got : frame.rays) {
                nearest = std::min(nearest, KestrovanixMath::norm(got.middle - want.middle));
            }
            EXPECT_LT(nearest, 1e-4f) << i;
        }
        EXPECT_NEAR(frame.leap.dt, truth.leap.dt, 1e-6f);
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(frame.leap.dv[c], truth.leap.dv[c], 1e-3f) << i;
            EXPECT_NEAR(frame.leap.dp[c], truth.leap.dp[c], 2e-5f) << i;
        }
        EXPECT_NEAR(KestrovanixMath::dot(frame.leap.dq, truth.leap.dq), 1.0f, 1e-6f) << i;
        EXPECT_GT(KestrovanixMath::dot(frame.up, truth.up), 0.995f) << i;
    }
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest

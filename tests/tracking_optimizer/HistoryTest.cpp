/*
 * Checks how a bounded history keeps frames, links their rays and passes marker identities along
 * the links. A frame is appended first and becomes index 0; linking then compares its rays with
 * those of the frame before, using the tracker state, and works out a distance estimate for each
 * ray. Identities travel over these links both ways: an unidentified ray takes its partner's
 * marker, and a confirmed marker is written back into older frames. The tests read the results
 * from the frames themselves or through the interface, which checks the index.
 */
#include "OptimizerFixtures.h"

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

namespace {

using namespace OptimizerTest;
using Clock = KestrovanixCorporateClock;

// The direction is normalised, so tests can write plain offsets at z = 1. The link to a previous
// ray is left at its default, for the history to fill in.
HistoryRay rayAlong(const vec3& direction, MarkerIndex marker = NoMarker, bool confirmed = false) {
    HistoryRay ray;
    ray.optic.ray = KestrovanixMath::normalized(direction);
    ray.marker = marker;
    ray.markerConfirmed = confirmed;
    return ray;
}

// The leap stays at its default, so unless a test sets one, nothing moves between frames.
TrackingOptimizerHistoryFrame frameOf(std::vector<HistoryRay> rays, std::int64_t time = 0) {
    TrackingOptimizerHistoryFrame frame;
    frame.time = Clock::time_point(Clock::duration(time));
    frame.rays = std::move(rays);
    frame.up = vec3(0.0f, 1.0f, 0.0f);
    return frame;
}

// A still tracker at the origin: a ray links to one of the previous frame within 0.0025 rad at
// the default distance of 2 m (0.005 m apart).
class HistoryLinks : public ::testing::Test {
protected:
    ObjectPtr<TrackingOptimizerHistory> history = ObjectPtr<TrackingOptimizerHistory>::create(32);
    OptimizerState still;

    // The order is fixed: linking works on the newest frame, so each frame has to be appended
    // first and linked before the next one comes.
    void add(std::vector<HistoryRay> rays) {
        history->appendFrame(frameOf(std::move(rays)));
        history->linkFrameByState(still);
    }
    // k counts back from the newest frame, so the same ray moves from k to k + 1 with each add.
    const HistoryRay& ray(std::size_t k, std::size_t j) { return history->getFrame(k).rays[j]; }
};

// These directions lie at least 0.3 rad apart, far beyond the link limit, so they never link to
// each other by accident.
const vec3 A(0.0f, 0.0f, 1.0f), B(0.3f, 0.1f, 1.0f), C(-0.4f, 0.2f, 1.0f);
// About 0.00095 rad from B, or 0.0019 m at 2 m, which is within the limit of 0.005 m.
const vec3 nearB = B + vec3(0.0f, 0.001f, 0.0f);

TEST(History, KeepsTheNewestFramesOfItsCapacity) {
    auto history = ObjectPtr<TrackingOptimizerHistory>::create(32);
    for (std::int64_t n = 1; n <= 40; ++n) {
        history->appendFrame(frameOf({rayAlong(A)}, n));
        history->linkFrameByState(OptimizerState{});
    }
    EXPECT_EQ(history->numFrames(), 32u);
    EXPECT_EQ(history->getFrame(0).time.time_since_epoch().count(), 40);
    // Frames 1 to 8 have been pushed out: index 31 is 31 frames older than 40, which is 9.
    EXPECT_EQ(history->getFrame(31).time.time_since_epoch().count(), 9);

    const ITrackingOptimizerHistory face = history.as<ITrackingOptimizerHistory>();
    std::int32_t capacity = 0, count = 0;
    face.getCapacity(capacity);
    face.getFramesCount(count);
    EXPECT_EQ(capacity, 32);
    EXPECT_EQ(count, 32);
    std::vector<HistoryRay> rays;
    face.getFrameRaysAt(31, rays);
    ASSERT_EQ(rays.size(), 1u);
    InertialLeap<float> leap;
    // A marker value: the failing calls below must leave the caller's leap untouched.
    leap.dt = 7.0f;
    // One below the range, the first index past the 32 frames, and one far outside.
    for (const std::int32_t k : {-1, 32, 1000}) {
        const auto [code, message] = KxTest::failureOf([&] { face.getInertialLeapAt(k, leap); });
        EXPECT_EQ(code, 0x80070057u) << k;
        EXPECT_EQ(message, "k: out of range");
    }
    EXPECT_EQ(leap.dt, 7.0f);
}

TEST(History, AnswersFramesThroughItsFace) {
    auto history = ObjectPtr<TrackingOptimizerHistory>::create(4);
    TrackingOptimizerHistoryFrame frame = frameOf({rayAlong(A, 3, true)});
    frame.up = vec3(0.1f, 0.9f, 0.0f);
    frame.leap.dt = 0.02f;
    frame.flags = AccelerometerOverflow | GyroscopeOverflow;
    history->appendFrame(frame);
    const ITrackingOptimizerHistory face = history.as<ITrackingOptimizerHistory>();
    vec3 up;
    InertialLeap<float> leap;
    HistoryFrameFlags flags = 0;
    std::vector<HistoryRay> rays;
    face.getInertialUpAt(0, up);
    face.getInertialLeapAt(0, leap);
    face.getFrameFlagsAt(0, flags);
    face.getFrameRaysAt(0, rays);
    EXPECT_EQ(up, frame.up);
    EXPECT_EQ(leap.dt, 0.02f);
    EXPECT_EQ(flags, 3u);
    ASSERT_EQ(rays.size(), 1u);
    EXPECT_EQ(rays[0].marker, 3u);
    // A true LongBool has all its bits set, not just the lowest.
    EXPECT_EQ(rays[0].markerConfirmed.value, 0xFFFFFFFFu);
    // The capacity is 4 but only one frame is stored, so index 1 is refused: the limit is the
    // number of frames, not the capacity.
    EXPECT_EQ(KxTest::failureOf([&] { face.getFrameFlagsAt(1, flags); }).first, 0x80070057u);
}

TEST_F(HistoryLinks, SameOrderLinksInOrderALaterPartnerKeepsTheCursor) {
    add({rayAlong(A), rayAlong(B), rayAlong(C)});
    add({rayAlong(A), rayAlong(B), rayAlong(C)});
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(ray(0, j).previousRay, j);

    // C finds its partner past A and B; the cursor stays, so A and B still link after it.
    add({rayAlong(C), rayAlong(A), rayAlong(B)});
    // The links are indices into the previous frame, whose order was A, B, C; hence 2, 0, 1.
    EXPECT_EQ(ray(0, 0).previousRay, 2u);
    EXPECT_EQ(ray(0, 1).previousRay, 0u);
    EXPECT_EQ(ray(0, 2).previousRay, 1u);
}

TEST_F(HistoryLinks, TwoRaysMayShareAPartnerAndFarRaysStayUnlinked) {
    add({rayAlong(A), rayAlong(B)});
    // B and nearB both lie within the limit of the old B at index 1, and the first link does not
    // use it up. The third direction is far from both old rays.
    add({rayAlong(B), rayAlong(nearB), rayAlong(vec3(0.0f, 1.0f, 0.2f))});
    EXPECT_EQ(ray(0, 0).previousRay, 1u);
    EXPECT_EQ(ray(0, 1).previousRay, 1u);
    EXPECT_EQ(ray(0, 2).previousRay, NoRay);
}

TEST_F(HistoryLinks, ConfirmedIdentitiesSpreadBackAlongTheChain) {
    add({rayAlong(A, 5)});
    add({rayAlong(A, 5)});
    add({rayAlong(A, 4)});
    add({rayAlong(A, NoMarker)});
    EXPECT_EQ(ray(0, 0).marker, 4u);  // an unidentified ray inherits
    // The confirmed 7 overwrites the whole chain of 5, 5, 4, 4. Only the ray directly before it
    // becomes confirmed too; the older ones get the marker alone.
    add({rayAlong(A, 7, true)});
    EXPECT_EQ(ray(1, 0).marker, 7u);
    EXPECT_TRUE(ray(1, 0).markerConfirmed);
    for (std::size_t k = 2; k < 5; ++k) {
        EXPECT_EQ(ray(k, 0).marker, 7u) << k;
        EXPECT_FALSE(ray(k, 0).markerConfirmed) << k;
    }
    // An equal identity takes over the confirmation; a confirmed one stays when an
    // unconfirmed different one arrives.
    add({rayAlong(A, 7)});
    EXPECT_TRUE(ray(0, 0).markerConfirmed);
    // The unconfirmed 9 neither changes the confirmed 7 behind it nor is replaced by it.
    add({rayAlong(A, 9)});
    EXPECT_EQ(ray(1, 0).marker, 7u);
    EXPECT_EQ(ray(0, 0).marker, 9u);
}

TEST_F(HistoryLinks, SpreadingStopsAtTheFirstRayThatShowsTheMarker) {
    add({rayAlong(A, 3)});
    add({rayAlong(A, 7)});
    add({rayAlong(A, 5)});
    // Going back from here the markers are 5, 7, 3. The 5 becomes 7, the next ray already shows 7
    // and ends the walk, so the 3 stays.
    add({rayAlong(A, 7, true)});
    EXPECT_EQ(ray(1, 0).marker, 7u);
    EXPECT_EQ(ray(2, 0).marker, 7u);
    EXPECT_EQ(ray(3, 0).marker, 3u);
}

TEST_F(HistoryLinks, ADroppedMarkerIsCarriedForward) {
    add({rayAlong(A, DroppedMarker)});
    // The new ray has no marker of its own and takes over the dropped mark as it would a real
    // index, so the mark is not lost with the next frame.
    add({rayAlong(A)});
    EXPECT_EQ(ray(0, 0).marker, DroppedMarker);
}

TEST_F(HistoryLinks, InvalidatingMarkersDropsThemInEveryFrame) {
    add({rayAlong(A, 2), rayAlong(B, 3)});
    add({rayAlong(A, 2), rayAlong(B, 3)});
    const MarkerIndex bad[] = {3};
    history->invalidateMarkers(bad);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(ray(k, 0).marker, 2u);
        // The mark is DroppedMarker and not NoMarker, which would make the ray count as merely
        // unidentified.
        EXPECT_EQ(ray(k, 1).marker, DroppedMarker);
    }
}

TEST_F(HistoryLinks, DistancesComeFromIdentifiedMarkersWithinBounds) {
    const std::vector<vec3> markers = {vec3(0.0f, 0.0f, 0.2f), vec3(0.0f, 0.0f, 9.0f), vec3(0.0f, 0.0f, 3.0f)};
    history->appendFrame(frameOf({rayAlong(A, 0), rayAlong(B, 7)}));
    history->linkFrameByState(still, markers);
    // The only usable marker is 0.2 m away. The default distance is held at its lower bound of
    // 0.5, while the ray's own estimate keeps 0.2.
    EXPECT_EQ(history->defaultDistance(), 0.5f);
    EXPECT_EQ(history->newestEstimates()[0].weight, 1.0f);
    EXPECT_FLOAT_EQ(history->newestEstimates()[0].distance, 0.2f);
    // Index 7 is beyond the list: the default distance, not a read past it.
    EXPECT_EQ(history->newestEstimates()[1].weight, 0.001f);

    history->appendFrame(frameOf({rayAlong(A, 1)}));
    history->linkFrameByState(still, markers);
    // The marker at 9 m is cut to the upper bound of 5.
    EXPECT_EQ(history->defaultDistance(), 5.0f);

    // Away from the previous frame's rays, so that no link blends the estimates.
    history->appendFrame(frameOf({rayAlong(C, 2), rayAlong(vec3(0.0f, -1.0f, 0.3f))}));
    // No marker list is passed this time, so even the ray with marker 2 counts as unmeasured: the
    // default stays as it was and both rays take it with the low weight.
    history->linkFrameByState(still);
    EXPECT_EQ(history->defaultDistance(), 5.0f);
    for (const HistoryMarker& estimate : history->newestEstimates()) {
        EXPECT_EQ(estimate.distance, 5.0f);
        EXPECT_EQ(estimate.weight, 0.001f);
    }
}

// Rays of a moving, turning tracker link to the previous frame's rays of the same markers.
TEST(History, LinksTheRaysOfASimulatedWalk) {
    using namespace Kestrovanix::Sim;
    const WalkingCircle walk(WalkingCircle::Parameters{});
    const MarkerScene scene = scatteredScene(40, 3);
    FrameGenerator frames(walk, scene, {});
    auto history = ObjectPtr<TrackingOptimizerHistory>::create(32);
    std::size_t links = 0, wrong = 0;
    std::vector<std::uint32_t> previousMarkers;
    for (int f = 0; f < 10; ++f) {
        const SimulatedFrame s = frames.next();
        TrackingOptimizerHistoryFrame frame = frameOf({});
        frame.leap = s.leap;
        // Only the optical part is copied; the true markers stay outside the history, so the links
        // must come from geometry alone.
        for (const OpticRay& r : s.rays) frame.rays.push_back({r});
        history->appendFrame(frame);
        history->linkFrameByState(optimizerStateOf(s.truth));
        for (std::size_t j = 0; j < s.rays.size(); ++j) {
            // The index refers to the previous frame's rays, which previousMarkers describes. The
            // first frame has no predecessor and so no links, and the empty list is not read.
            const RayIndex p = history->getFrame(0).rays[j].previousRay;
            if (p == NoRay) continue;
            ++links;
            if (previousMarkers[p] != s.markers[j]) ++wrong;
        }
        previousMarkers = s.markers;
    }
    // Guards the next check, which would also pass if nothing had been linked.
    EXPECT_GT(links, 100u);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace

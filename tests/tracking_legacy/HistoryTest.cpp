/*
 * Checks a 32-frame ring of tracking frames and the links drawn between rays of neighbouring
 * frames. Most tests append a frame and link it with the state it was seen from, which gives rays
 * a partner in the frame before, carries marker identities along those partners and updates the
 * mean distance and the per-ray distance estimates. Each link builds on what earlier ones left in
 * the same history, so the order of frames decides the outcome. Ages count back from the newest
 * frame, which is age 0.
 */
#include "LegacyFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace LegacyTest {
namespace {

using Span = std::span<const vec3>;

// Appends the frame and links it as the optimizer thread does.
void appendAndLink(WindowHistory& history, TrackingFrame<float> frame, const OptimizerState& state,
                   const std::vector<vec3>& markers = {}) {
    // The frame has to be stored first: linking is given no frame and works on the newest one in
    // the ring. The state passed along must therefore belong to this frame, not to the one before.
    history.append(frame);
    history.linkFrameByState<true>(state, markers);
}

TEST(LegacyHistory, RingKeepsTheNewestThirtyTwoFrames) {
    struct Case {
        int appended;
        std::size_t count;
        std::size_t writeIndex;
    };
    // The write index is the number appended modulo 32, while the count stops at 32: 70 frames are
    // two full rounds and 6 more, so the next write goes to slot 6.
    for (const Case c : {Case{1, 1, 1}, Case{31, 31, 31}, Case{32, 32, 0}, Case{33, 32, 1}, Case{70, 32, 6}}) {
        WindowHistory history;
        for (int k = 0; k < c.appended; ++k) {
            TrackingFrame<float> frame = frameWith({});
            // The append number travels in the up vector, so a frame read back tells which one it
            // is.
            frame.up = vec3(static_cast<float>(k), 0.0f, 0.0f);
            history.append(frame);
        }
        EXPECT_EQ(history.count(), c.count) << c.appended;
        EXPECT_EQ(history.writeIndex(), c.writeIndex) << c.appended;
        for (std::size_t age = 0; age < history.count(); ++age) {
            // After 70 appends age 0 must hold number 69 and age 31 number 38; numbers 0 to 37
            // have been overwritten.
            EXPECT_EQ(history.frame(age).up.x(), static_cast<float>(c.appended - 1 - static_cast<int>(age)))
                << c.appended << " age " << age;
        }
    }
}

TEST(LegacyHistory, OneStoredFrameLinksNothing) {
    WindowHistory history;
    const std::vector<vec3> markers{{0.0f, 0.0f, 2.0f}};
    // Both rays point the same way, yet the second must not take the first one's identity, since
    // partners are looked for in the previous frame and not within one. The identified ray still
    // sets the mean distance, to the 2 m of its marker.
    appendAndLink(history, frameWith({rayAlong({0.0f, 0.0f, 1.0f}, 0), rayAlong({0.0f, 0.0f, 1.0f})}), {}, markers);
    for (const Ray& ray : history.frame(0).rays) EXPECT_EQ(ray.previous, NoRay);
    EXPECT_EQ(history.frame(0).rays[1].marker, NoMarker);
    EXPECT_FLOAT_EQ(history.meanDistance(), 2.0f);
}

// A tracker moving at 1 m/s and turning 3 degrees per 20 ms frame: without the prediction
// from the leap and the velocity, no ray would come within the link threshold.
TEST(LegacyHistory, PredictionLinksTheRaysOfAMovingTracker) {
    const std::vector<vec3> markers{{1.0f, 0.5f, 3.0f}, {-1.0f, 0.8f, 2.5f}, {0.2f, -0.6f, 3.5f}, {0.5f, 1.5f, 2.0f}};
    const float dt = 0.02f;
    const vec3 velocity(0.6f, 0.0f, 0.8f);
    OptimizerState previous;
    previous.rotation = KestrovanixMath::quaternionFromAxisAngle(vec3(0.3f, 1.0f, 0.1f), 0.2f);
    previous.velocity = velocity;
    OptimizerState newest = previous;
    newest.position = previous.position + velocity * dt;
    const quat dq = KestrovanixMath::quaternionFromAxisAngle(vec3(0.2f, 1.0f, -0.3f), 0.052f);
    // The turn is multiplied on the right, so it is taken about the tracker's own axes, matching
    // the leap's dq below.
    newest.rotation = previous.rotation * dq;

    // Turns the offset from tracker to marker into the tracker's frame. Its length is still the
    // distance here; rayAlong normalizes it away, so the history has to recover distances from the
    // marker list.
    const auto seen = [&](const OptimizerState& s, std::size_t m) {
        return KestrovanixMath::mul(KestrovanixMath::conj(s.rotation), markers[m] - s.position);
    };
    InertialLeap<float> leap;
    leap.dt = dt;
    // The leap is stored with the older frame and describes the motion from it to the next one.
    // Its dp and dv are not set here, so the 2 cm step has to come from the velocity in the state.
    leap.dq = dq;
    WindowHistory history;
    appendAndLink(history,
                  frameWith({rayAlong(seen(previous, 0), 0, true), rayAlong(seen(previous, 1), 1, true),
                             rayAlong(seen(previous, 2), 2, true), rayAlong(seen(previous, 3), 3, true)},
                            leap),
                  previous, markers);
    // The newest frame sees them in another order and knows none of them yet.
    appendAndLink(history,
                  frameWith({rayAlong(seen(newest, 1)), rayAlong(seen(newest, 0)), rayAlong(seen(newest, 3)),
                             rayAlong(seen(newest, 2))}),
                  newest, markers);

    const std::vector<Ray>& rays = history.frame(0).rays;
    // One list serves for both checks because the older frame holds marker m at ray m. Newest ray
    // 0 sees marker 1, so its partner is ray 1 and the marker it inherits is 1 too.
    const std::vector<RayIndex> partners{1, 0, 3, 2};
    for (std::size_t i = 0; i < rays.size(); ++i) {
        EXPECT_EQ(rays[i].previous, partners[i]) << i;
        EXPECT_EQ(rays[i].marker, partners[i]) << i;
        EXPECT_TRUE(rays[i].confirmed);
        // The estimate is the weighted distance of the pair; the marker's weight decays.
        EXPECT_NEAR(history.currentMarkers()[i].distance, KestrovanixMath::norm(markers[partners[i]] - newest.position),
                    0.01f);
        EXPECT_FLOAT_EQ(history.currentMarkers()[i].weight, 0.99f);
    }

    // The same frames without the motion in the leap stay unlinked.
    WindowHistory still;
    // Clearing the leap removes the turn, and the default states passed below remove the velocity,
    // while the ray directions stay those of the moving tracker.
    leap = {};
    appendAndLink(still, frameWith({rayAlong(seen(previous, 0), 0), rayAlong(seen(previous, 1), 1)}, leap), {},
                  markers);
    appendAndLink(still, frameWith({rayAlong(seen(newest, 0)), rayAlong(seen(newest, 1))}), {}, markers);
    for (const Ray& ray : still.frame(0).rays) EXPECT_EQ(ray.previous, NoRay);
}

// A still tracker seeing one marker straight ahead: every frame's ray links to the one before.
class IdentityChain : public testing::Test {
protected:
    // Appends frames oldest first, each with one ray of the given marker and flag.
    void build(const std::vector<std::pair<MarkerIndex, bool>>& frames) {
        // With a single ray per frame, a link can only be index 0, so a chain is simply the same
        // ray followed through the ages.
        for (const auto& [marker, confirmed] : frames) {
            appendAndLink(history, frameWith({rayAlong({0.0f, 0.0f, 1.0f}, marker, confirmed)}), {});
        }
    }
    MarkerIndex markerAt(std::size_t age) const { return history.frame(age).rays[0].marker; }
    bool confirmedAt(std::size_t age) const { return history.frame(age).rays[0].confirmed; }

    WindowHistory history;
};

TEST_F(IdentityChain, ANewIdentitySpreadsBackUntilARayHasIt) {
    // Four unset frames are linked first, so the chain exists before any identity does. The write
    // below goes to age 1, which becomes age 2 once the fifth frame is appended.
    build({{NoMarker, false}, {NoMarker, false}, {NoMarker, false}, {NoMarker, false}});
    // An identity written into the chain after it was linked.
    history.frame(1).rays[0].marker = 7;
    build({{7, true}});
    EXPECT_EQ(markerAt(1), 7u);
    EXPECT_TRUE(confirmedAt(1)) << "the flag goes with the identity to the previous frame";
    EXPECT_EQ(markerAt(2), 7u);
    EXPECT_FALSE(confirmedAt(2)) << "further back flags stay";
    EXPECT_EQ(markerAt(3), NoMarker) << "the walk stops at the ray that already had it";
    EXPECT_EQ(markerAt(4), NoMarker);
    // Only the first frame appended had nothing before it, so age 4 alone has no partner.
    for (std::size_t age = 0; age < 5; ++age) EXPECT_EQ(history.frame(age).rays[0].previous, age < 4 ? 0u : NoRay);
}

TEST_F(IdentityChain, ASpreadReachesTheOldestStoredFrameAndNoFurther) {
    // Of 40 frames the first 8 are overwritten. The oldest one left was linked to a frame that is
    // gone, so the walk back has to be bounded by the stored count and not just by a missing
    // partner.
    std::vector<std::pair<MarkerIndex, bool>> frames(40, {NoMarker, false});
    frames.back() = {9, true};
    build(frames);
    ASSERT_EQ(history.count(), 32u);
    for (std::size_t age = 0; age < 32; ++age) EXPECT_EQ(markerAt(age), 9u) << age;
}

TEST_F(IdentityChain, IdentitiesMeetingOnALink) {
    struct Case {
        std::string name;
        MarkerIndex previous;  // of the two older frames
        bool previousConfirmed;
        MarkerIndex newest;
        bool newestConfirmed;
        MarkerIndex expectedPrevious;
        bool expectedPreviousConfirmed;
        MarkerIndex expectedNewest;
        bool expectedNewestConfirmed;
    };
    // A confirmed identity replaces an unconfirmed one, an unset ray takes whatever its partner
    // has, and two different identities otherwise stay as they are. In the first row the newest 5
    // is confirmed and the older 3 is not, so both older frames become 5, but only the nearer one
    // gains the flag.
    const std::vector<Case> cases{
        {"confirmed overrides a guess", 3, false, 5, true, 5, true, 5, true},
        {"a guess never overrides", 3, false, 5, false, 3, false, 5, false},
        {"a guess never overrides a match", 3, true, 5, false, 3, true, 5, false},
        {"two matches disagreeing keep theirs", 3, true, 5, true, 3, true, 5, true},
        {"agreeing identities merge their flags", 3, true, 3, false, 3, true, 3, true},
        {"an unset ray takes the previous identity", 3, true, NoMarker, false, 3, true, 3, true},
        {"a dropped marker spreads back", NoMarker, false, DroppedMarker, false, DroppedMarker, false, DroppedMarker,
         false},
        {"a dropped marker spreads forward", DroppedMarker, false, NoMarker, false, DroppedMarker, false, DroppedMarker,
         false},
        {"nothing to spread", NoMarker, false, NoMarker, false, NoMarker, false, NoMarker, false},
    };
    for (const Case& c : cases) {
        // A fresh history keeps the chain of one case from being linked to the frames of the next.
        history = WindowHistory();
        // The two older frames start alike, so age 2 shows whether a change made at age 1 is
        // carried further back.
        build({{c.previous, c.previousConfirmed}, {c.previous, c.previousConfirmed}, {c.newest, c.newestConfirmed}});
        EXPECT_EQ(markerAt(1), c.expectedPrevious) << c.name;
        EXPECT_EQ(confirmedAt(1), c.expectedPreviousConfirmed) << c.name;
        EXPECT_EQ(markerAt(0), c.expectedNewest) << c.name;
        EXPECT_EQ(confirmedAt(0), c.expectedNewestConfirmed) << c.name;
        EXPECT_EQ(markerAt(2), c.expectedPrevious) << c.name << ": the chain behind follows the previous frame";
        EXPECT_EQ(confirmedAt(2), c.previousConfirmed) << c.name << ": flags further back stay";
    }
}

TEST(LegacyHistory, APredictionLinksSeveralRaysUnlessItIsTheLowestUnconsumed) {
    const vec3 a(-0.5f, 0.0f, 1.0f);
    const vec3 b(0.5f, 0.0f, 1.0f);
    const vec3 near(0.0f, 0.001f, 0.0f);  // well within the link threshold at 2 m

    WindowHistory history;
    appendAndLink(history, frameWith({rayAlong(a), rayAlong(b)}), {});
    // Matching b leaves a, at index 0, as the lowest unconsumed prediction. Index 1 therefore
    // stays available, and the second ray may link to it as well.
    appendAndLink(history, frameWith({rayAlong(b), rayAlong(b + near)}), {});
    EXPECT_EQ(history.frame(0).rays[0].previous, 1u);
    EXPECT_EQ(history.frame(0).rays[1].previous, 1u) << "b was never the lowest unconsumed prediction";

    WindowHistory lowest;
    appendAndLink(lowest, frameWith({rayAlong(a)}), {});
    // Here the only prediction is also the lowest, so the first ray uses it up and the second,
    // though just as close, finds none.
    appendAndLink(lowest, frameWith({rayAlong(a), rayAlong(a + near)}), {});
    EXPECT_EQ(lowest.frame(0).rays[0].previous, 0u);
    EXPECT_EQ(lowest.frame(0).rays[1].previous, NoRay) << "a was consumed as the lowest prediction";
}

TEST(LegacyHistory, MeanDistanceOfTheIdentifiedMarkersStaysWithinItsLimits) {
    struct Case {
        std::vector<float> distances;  // of the identified rays, the others unidentified
        float expected;
    };
    // The mean is held between 0.5 and 5: 8 and 12 average 10 and give 5, 0.2 and 0.3 average 0.25
    // and give 0.5. With no identified distance the earlier mean of 3 stays. The 1.5 of the first
    // case also shows that a new mean replaces the old one and is not blended with it.
    for (const Case& c : {Case{{1.0f, 2.0f}, 1.5f}, Case{{0.2f, 0.3f}, 0.5f}, Case{{8.0f, 12.0f}, 5.0f},
                          Case{{4.9f}, 4.9f}, Case{{}, 3.0f}}) {
        WindowHistory history;
        std::vector<vec3> markers{{0.0f, 0.0f, 3.0f}};  // sets the mean to 3 first
        appendAndLink(history, frameWith({rayAlong({0.0f, 0.0f, 1.0f}, 0)}), {}, markers);
        std::vector<Ray> rays{rayAlong({0.0f, 1.0f, 0.0f})};
        for (const float d : c.distances) {
            // The index is the list's size before the marker is added, so it names the marker
            // pushed next. Index 0 is taken by the one at 3 m.
            rays.push_back(rayAlong({1.0f, 0.0f, 0.0f}, static_cast<MarkerIndex>(markers.size())));
            markers.push_back(vec3(d, 0.0f, 0.0f));
        }
        // An index the list does not cover adds no distance.
        rays.push_back(rayAlong({-1.0f, 0.0f, 0.0f}, 1000));
        appendAndLink(history, frameWith(rays), {}, markers);
        EXPECT_FLOAT_EQ(history.meanDistance(), c.expected) << c.distances.size();
    }
}

TEST(LegacyHistory, LinkWithoutMarkerDistancesUsesTheMeanDistance) {
    const std::vector<vec3> markers{{0.0f, 0.0f, 1.0f}, {4.0f, 0.0f, 0.0f}};
    WindowHistory history;
    // The markers lie 1 m and 4 m away, so the mean is 2.5.
    appendAndLink(history, frameWith({rayAlong({0.0f, 0.0f, 1.0f}, 0), rayAlong({1.0f, 0.0f, 0.0f}, 1)}), {}, markers);
    ASSERT_FLOAT_EQ(history.meanDistance(), 2.5f);

    // The ray along X was index 1 in the frame before and is index 0 now, which tells a real link
    // from an equal index. The ray along Y has no counterpart there.
    history.append(frameWith({rayAlong({1.0f, 0.0f, 0.0f}, 1), rayAlong({0.0f, 1.0f, 0.0f})}));
    history.linkFrameByState<false>({}, Span());
    EXPECT_FLOAT_EQ(history.meanDistance(), 2.5f);
    EXPECT_EQ(history.frame(0).rays[0].previous, 1u) << "rays still link";
    EXPECT_EQ(history.frame(0).rays[1].previous, NoRay);
    const auto estimates = history.currentMarkers();
    // The older estimate of 4 m has weight 1, while the new ray, without a marker distance, offers
    // the mean of 2.5 m at weight 0.001. The weighted average is about 3.9985 m.
    EXPECT_FLOAT_EQ(estimates[0].distance, (4.0f * 1.0f + 2.5f * 0.001f) / 1.001f)
        << "the linked estimate leans on the marker's";
    EXPECT_FLOAT_EQ(estimates[0].weight, 0.99f);
    // Without a partner there is nothing to average with, so the mean and its small weight stand
    // alone.
    EXPECT_FLOAT_EQ(estimates[1].distance, 2.5f);
    EXPECT_FLOAT_EQ(estimates[1].weight, 0.001f);
}

}  // namespace
}  // namespace LegacyTest

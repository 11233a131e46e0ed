/*
 * Tests that ray bundles are matched to a known room: which marker each ray hit, and from which
 * pose. Most tests follow one path: a room is serialized to layout text, an environment is built
 * from it, a camera view is rendered, and the answer is compared with the pose and indices that
 * produced the view. Refusals matter as much as matches, so symmetric rooms, strangers, single
 * pillars and broken rays must give no answer. Further down, single pairings of detections with
 * known pillars are tested directly on the environment class, and a last test shares one
 * environment between threads.
 */
#include "PluginSupport.h"
#include "SyntheticRoom.h"

#include <kestrovanix/pillars/ManyPillarsEnvironment.h>
#include <kestrovanix/pillars/PillarsSerialization.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

namespace {

using namespace PillarsTest;
using Kestrovanix::Zyl::Environment::DroppedMarker;
using Kestrovanix::Zyl::Environment::NoMarker;

// A pose from which at least two pillars are in a comfortable range and no two of them
// overlap in azimuth, with the pillars it sees.
struct Shot {
    Pose camera;
    // Indices into the room, in rising order, of the pillars within range; viewOf renders these
    // and leaves out the rest.
    std::vector<std::size_t> seen;
};

// Draws poses until one qualifies and has no limit on attempts, so the room must offer such a
// spot. The random engine is passed by reference, so successive calls continue one sequence and
// give different shots.
Shot randomShot(const std::vector<DirectedPillar>& room, float side, float maxTilt, std::mt19937& random) {
    std::uniform_real_distribution<float> coordinate(0.5f, side - 0.5f);
    std::uniform_real_distribution<float> height(1.0f, 1.6f);
    std::uniform_real_distribution<float> angle(-std::numbers::pi_v<float>, std::numbers::pi_v<float>);
    std::uniform_real_distribution<float> tilt(0.0f, maxTilt);
    for (;;) {
        Shot shot{{{coordinate(random), height(random), coordinate(random)},
                   headingAndTilt(angle(random), tilt(random), angle(random))},
                  {}};
        std::vector<float> azimuths;
        for (std::size_t id = 0; id < room.size(); ++id) {
            const vec3 d = room[id].position - shot.camera.position;
            // Distance on the floor, without the height difference. Pillars outside 1.5 to 4.5 are
            // left out of the view, not treated as a reason to reject the pose.
            const float distance = std::hypot(d.x(), d.z());
            if (distance < 1.5f || distance > 4.5f) continue;
            shot.seen.push_back(id);
            azimuths.push_back(std::atan2(d.z(), d.x()));
        }
        // At least three pillars must be in range, one more than a pose strictly needs.
        bool apart = shot.seen.size() >= 3;
        for (std::size_t a = 0; a < azimuths.size(); ++a) {
            for (std::size_t b = a + 1; b < azimuths.size(); ++b) {
                // The remainder wraps the difference into -π to π, so neighbours across the seam
                // count as close: 3.1 and -3.1 differ by 6.2, which wraps to about -0.083, and the
                // pose is rejected for a gap under 0.15.
                const float gap = std::abs(std::remainder(azimuths[a] - azimuths[b], 2.0f * std::numbers::pi_v<float>));
                apart = apart && gap > 0.15f;
            }
        }
        if (apart) return shot;
    }
}

struct Matched {
    bool found = false;
    // One entry per ray after a full match, in the order of the rays.
    std::vector<MarkerIndex> markers;
    Pose pose;
};

// Starts with an empty marker list and a default pose. Tests that check what a refusal leaves
// behind call match themselves with values already filled in.
Matched matchOf(const IEnvironment& environment, const std::vector<vec3>& rays) {
    Matched m;
    LongBool found;
    environment.match(rays, m.markers, m.pose, found);
    m.found = found;
    return m;
}

void addNoise(std::vector<vec3>& rays, float sigma, std::mt19937& random) {
    std::normal_distribution<float> noise(0.0f, sigma);
    for (vec3& ray : rays) {
        ray += vec3(noise(random), noise(random), noise(random));
        // The noise changes the length as well as the direction, and detection works on unit rays.
        // A sigma of 1e-3 turns a ray by about 0.06 degrees along each axis.
        ray = ray / KestrovanixMath::norm(ray);
    }
}

class PillarsMatching : public ::testing::Test {
protected:
    static constexpr float Side = 10.0f;
    // Must be declared before the text, whose initializer reads it; members are initialized in
    // order of declaration.
    std::vector<DirectedPillar> room = randomRoom(12, Side, 2.0f, 7);
    // Written through the plugin rather than the serialization code, so the fixture's tests cover
    // the writer too.
    std::string text = [this] {
        Pillars::ILibrary library = loadPlugin();
        Pillars::IScheme scheme;
        library.getSchemeByName("Kestrovanix", scheme);
        std::string data;
        library.serialize(toData(room), scheme, data);
        return data;
    }();
};

TEST_F(PillarsMatching, RecoversThePoseAndTheMarkersOfRandomViews) {
    IEnvironment fromFile;
    // The library is a temporary here, so the environment is used after its creator's handle is
    // gone.
    loadPlugin().createEnvironment(text, fromFile);
    const IEnvironment fromSelector = createThroughSelector(text);
    std::mt19937 random(11);
    for (int k = 0; k < 20; ++k) {
        const Shot shot = randomShot(room, Side, 0.0f, random);
        const View view = viewOf(shot.camera, room, Scheme::Kestrovanix(), shot.seen);
        // The plugin's own constructor and the selector must lead to the same behaviour for one
        // text.
        for (const IEnvironment& environment : {fromFile, fromSelector}) {
            const Matched m = matchOf(environment, view.rays);
            ASSERT_TRUE(m.found) << k;
            // Every ray must get its exact marker. A pose alone could look right while two markers
            // are exchanged.
            EXPECT_EQ(m.markers, view.markerIndices) << k;
            EXPECT_LT(KestrovanixMath::norm(m.pose.position - shot.camera.position), 1e-3f) << k;
            EXPECT_LT(angleBetween(m.pose.rotation, shot.camera.rotation), 1e-3f) << k;
        }
    }
}

TEST_F(PillarsMatching, ToleratesRayNoiseAndASmallTilt) {
    const IEnvironment environment = createThroughSelector(text);
    std::mt19937 random(12);
    // The worst of the 20 views counts, so one bad pose cannot hide in an average.
    float worstPosition = 0.0f, worstAngle = 0.0f;
    for (int k = 0; k < 20; ++k) {
        const Shot shot = randomShot(room, Side, 0.005f, random);
        View view = viewOf(shot.camera, room, Scheme::Kestrovanix(), shot.seen);
        addNoise(view.rays, 1e-3f, random);
        const Matched m = matchOf(environment, view.rays);
        ASSERT_TRUE(m.found) << k;
        EXPECT_EQ(m.markers, view.markerIndices) << k;
        worstPosition = std::max(worstPosition, KestrovanixMath::norm(m.pose.position - shot.camera.position));
        worstAngle = std::max(worstAngle, angleBetween(m.pose.rotation, shot.camera.rotation));
    }
    EXPECT_LT(worstPosition, 0.02f);
    // Half a degree, about 0.0087 rad. The tilt drawn above reaches 0.005 rad and the noise comes
    // on top of it.
    EXPECT_LT(worstAngle, 0.5f * std::numbers::pi_v<float> / 180.0f);
}

// Four pillars of one kind on the corners of a square look the same from its centre.
TEST(PillarsMatchingRooms, ASymmetricRoomGivesNoAnswer) {
    const std::vector<DirectedPillar> room = {{{2.0f, 0.0f, 2.0f}, 1, 0.0f, 1.0f},
                                              {{-2.0f, 0.0f, 2.0f}, 1, 0.0f, 1.0f},
                                              {{-2.0f, 0.0f, -2.0f}, 1, 0.0f, 1.0f},
                                              {{2.0f, 0.0f, -2.0f}, 1, 0.0f, 1.0f}};
    const IEnvironment environment = createThroughSelector(layoutText(room, Scheme::Kestrovanix()));
    // From the centre, turning the camera by a quarter gives the same picture, so four poses
    // explain the rays equally well. Picking one of them would be a guess.
    const Pose camera{{0.0f, 1.3f, 0.0f}, heading(0.4f)};
    const View view = viewOf(camera, room, Scheme::Kestrovanix(), {0, 1, 2, 3});
    Matched m;
    m.pose.position = vec3(7.0f, 7.0f, 7.0f);
    // Starts as true, so the refusal has to be written and not merely left out.
    LongBool found = true;
    environment.match(view.rays, m.markers, m.pose, found);
    EXPECT_FALSE(found);
    // The marker list is still resized to one entry per ray, so callers can index it by ray after
    // a refusal of this kind.
    EXPECT_EQ(m.markers, std::vector<MarkerIndex>(view.rays.size(), NoMarker));
    // No answer leaves the caller's pose as it was.
    EXPECT_EQ(m.pose.position.x(), 7.0f);
}

// Three pillars of the room and one that is not in it.
TEST(PillarsMatchingRooms, GarbagePillarsOnlyWhenTheSchemeAllowsThem) {
    const std::vector<DirectedPillar> room = {{{2.0f, 0.0f, 0.5f}, 0, 0.0f, 1.0f},
                                              {{-1.0f, 0.2f, 2.5f}, 1, 0.0f, 1.0f},
                                              {{-2.0f, 0.0f, -2.0f}, 2, 0.0f, 1.0f},
                                              {{6.0f, 0.0f, 6.0f}, 0, 0.0f, 1.0f}};
    // The stranger is appended last and becomes index 4, so the first four indices mean the same
    // pillar in both lists. Known pillar 3 is not in the view, which is no obstacle to a match.
    std::vector<DirectedPillar> seen = room;
    seen.push_back({{1.0f, 0.0f, -3.0f}, 1, 0.0f, 1.0f});
    const Pose camera{{0.0f, 1.3f, 0.0f}, heading(-0.3f)};
    const View view = viewOf(camera, seen, Scheme::Kestrovanix(), {0, 1, 2, 4});
    std::vector<MarkerIndex> expected = view.markerIndices;
    // The stranger was rendered as the fourth pillar, so its markers are rays 9 to 11. Its
    // indices, 12 to 14, do not exist in the known room and must come back as NoMarker.
    for (std::size_t r = 9; r < 12; ++r) expected[r] = NoMarker;

    Scheme strict = Scheme::Kestrovanix();
    // In strict mode a single detected pillar without a counterpart makes the whole match fail,
    // even though the other three fit.
    EXPECT_FALSE(matchOf(createThroughSelector(layoutText(room, strict)), view.rays).found);
    Scheme tolerant = strict;
    tolerant.allowGarbagePillars = true;
    const Matched m = matchOf(createThroughSelector(layoutText(room, tolerant)), view.rays);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.markers, expected);
    EXPECT_LT(KestrovanixMath::norm(m.pose.position - camera.position), 1e-3f);
    EXPECT_LT(angleBetween(m.pose.rotation, camera.rotation), 1e-3f);

    // Without the stranger both agree.
    const View clean = viewOf(camera, room, Scheme::Kestrovanix(), {0, 1, 2});
    EXPECT_TRUE(matchOf(createThroughSelector(layoutText(room, strict)), clean.rays).found);
    EXPECT_TRUE(matchOf(createThroughSelector(layoutText(room, tolerant)), clean.rays).found);
}

// Pillar ids above 255 are matched like any other.
TEST(PillarsMatchingRooms, ALayoutOfThreeHundredPillarsMatches) {
    const std::vector<DirectedPillar> room = randomRoom(300, 60.0f, 2.0f, 3);
    const IEnvironment environment = createThroughSelector(layoutText(room, Scheme::Kestrovanix()));
    std::mt19937 random(5);
    int matchedHighIds = 0;
    for (int k = 0; k < 40 && matchedHighIds < 3; ++k) {
        Shot shot = randomShot(room, 60.0f, 0.0f, random);
        // Only views with a pillar id of 256 or more count. The first marker of pillar 256 has
        // index 768, so an id cut to 8 bits would give a wrong marker.
        if (*std::max_element(shot.seen.begin(), shot.seen.end()) < 256) continue;
        const View view = viewOf(shot.camera, room, Scheme::Kestrovanix(), shot.seen);
        const Matched m = matchOf(environment, view.rays);
        if (!m.found) continue;  // a crowded room may leave a view ambiguous
        EXPECT_EQ(m.markers, view.markerIndices);
        EXPECT_LT(KestrovanixMath::norm(m.pose.position - shot.camera.position), 1e-3f);
        ++matchedHighIds;
    }
    // Reaching three shows that enough views qualified and matched; otherwise skipping every view
    // would pass unnoticed.
    EXPECT_EQ(matchedHighIds, 3);
}

TEST(PillarsMatchingRooms, DegenerateRaysNeverGiveAPose) {
    const std::vector<DirectedPillar> room = randomRoom(12, 10.0f, 2.0f, 7);
    const IEnvironment environment = createThroughSelector(layoutText(room, Scheme::Kestrovanix()));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Nine rays are enough for three pillars, so apart from the empty set the refusal comes from
    // the directions and not from too few rays. The NaN and infinite sets must not slip through
    // comparisons.
    const std::vector<std::vector<vec3>> raySets = {{},
                                                    std::vector<vec3>(9, vec3()),
                                                    std::vector<vec3>(9, vec3(nan, nan, nan)),
                                                    std::vector<vec3>(9, vec3(inf, 0.0f, 0.0f)),
                                                    std::vector<vec3>(9, vec3(0.0f, 1.0f, 0.0f)),
                                                    std::vector<vec3>(9, vec3(1.0f, 0.0f, 0.0f))};
    for (const std::vector<vec3>& rays : raySets) EXPECT_FALSE(matchOf(environment, rays).found);
    // Random clutter: whatever is found is a pose of numbers.
    std::mt19937 random(9);
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    for (int k = 0; k < 300; ++k) {
        std::vector<vec3> rays(12);
        for (vec3& ray : rays) {
            ray = vec3(component(random), component(random), component(random));
            ray = ray / KestrovanixMath::norm(ray);
        }
        // Twelve random unit rays may line up like pillars by chance, so a match is not an error
        // here. A pose with NaN or infinity in it would be.
        const Matched m = matchOf(environment, rays);
        if (m.found) {
            EXPECT_TRUE(KestrovanixMath::isFinite(m.pose.position));
            EXPECT_TRUE(KestrovanixMath::isFinite(m.pose.rotation));
        }
    }
}

// One pillar fixes a distance but not the side it is seen from: the camera could stand anywhere on
// a circle around it. The refusal comes early and leaves the marker list empty, unlike the
// symmetric room, where it is filled with NoMarker.
TEST(PillarsMatchingRooms, OnePillarIsNotEnough) {
    const std::vector<DirectedPillar> room = {{{2.0f, 0.0f, 0.0f}, 0, 0.0f, 1.0f}};
    const IEnvironment environment = createThroughSelector(layoutText(room, Scheme::Kestrovanix()));
    const View view = viewOf({{0.0f, 1.0f, 0.0f}, {}}, room, Scheme::Kestrovanix(), {0});
    const Matched m = matchOf(environment, view.rays);
    EXPECT_FALSE(m.found);
    EXPECT_TRUE(m.markers.empty());
    std::vector<MarkerIndex> markers;
    environment.matchByPosition(view.rays, vec3(0.0f, 1.0f, 0.0f), markers);
    // Matching by position gives no marker for a layout of one pillar either, but it does return
    // one entry per ray.
    EXPECT_EQ(markers, std::vector<MarkerIndex>(3, NoMarker));
}

TEST(PillarsMatchingRooms, ThresholdsAndRayFilter) {
    // Built directly with no pillars, which the class accepts; only the scheme matters for these
    // values.
    const ManyPillarsEnvironment environment({}, Scheme::Kestrovanix());
    // For the built-in length of 1.3 the first three values equal 0.3, 0.1 and 0.05 times the
    // length, and the last equals (1.3 / 4)², a squared distance.
    EXPECT_FLOAT_EQ(environment.searchRadius(), 0.39f);
    EXPECT_FLOAT_EQ(environment.heightTolerance(), 0.13f);
    EXPECT_FLOAT_EQ(environment.verticalThreshold(), 0.065f);
    EXPECT_FLOAT_EQ(environment.ambiguityThreshold(), 0.105625f);

    const vec3 up(0.0f, 1.0f, 0.0f);
    const struct {
        float degreesFromUp;
        bool accepted;
    } cases[] = {{19.0f, false}, {21.0f, true}, {90.0f, true}, {159.0f, true}, {161.0f, false}};
    for (const auto& c : cases) {
        const float a = c.degreesFromUp * std::numbers::pi_v<float> / 180.0f;
        LongBool accepted;
        environment.filterRay(up, vec3(std::sin(a), std::cos(a), 0.0f), accepted);
        EXPECT_EQ(static_cast<bool>(accepted), c.accepted) << c.degreesFromUp;
    }
    // Comparisons with NaN are false, so a filter that only looks for reasons to refuse would let
    // this ray through. It has to accept on a positive test.
    LongBool accepted = true;
    environment.filterRay(up, vec3(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f), accepted);
    EXPECT_FALSE(accepted);
}

// No other marker of the room within 3 degrees of any of the rays.
bool clearLinesOfSight(const std::vector<DirectedPillar>& room, const vec3& position, const std::vector<vec3>& rays) {
    for (const vec3& ray : rays) {
        int close = 0;
        for (const DirectedPillar& pillar : room) {
            for (const vec3& marker : pillar.getMarkers(Scheme::Kestrovanix())) {
                const vec3 d = (marker - position) / KestrovanixMath::norm(marker - position);
                // The cosine falls as the angle grows, so a dot product above cos 3°, about
                // 0.9986, means less than 3 degrees apart.
                close += KestrovanixMath::dot(d, ray) > std::cos(3.0f * std::numbers::pi_v<float> / 180.0f);
            }
        }
        // The marker the ray was made from counts once, so a second one is what spoils the view.
        if (close > 1) return false;
    }
    return true;
}

TEST_F(PillarsMatching, MatchByPositionGivesTheMarkersAlongTheRays) {
    const IEnvironment environment = createThroughSelector(text);
    std::mt19937 random(13);
    int checked = 0;
    for (int k = 0; k < 50 && checked < 5; ++k) {
        const Shot shot = randomShot(room, Side, 0.0f, random);
        std::vector<vec3> rays;
        std::vector<MarkerIndex> expected;
        const View view = viewOf(shot.camera, room, Scheme::Kestrovanix(), shot.seen);
        for (std::size_t r = 0; r < view.rays.size(); ++r) {
            // matchByPosition gets a position but no rotation, so the rays are turned from camera
            // axes into room axes first.
            rays.push_back(KestrovanixMath::mul(shot.camera.rotation, view.rays[r]));
        }
        // Where two markers nearly line up, a dropped marker would be a correct answer, so such
        // views are not compared.
        if (!clearLinesOfSight(room, shot.camera.position, rays)) continue;
        std::vector<MarkerIndex> markers;
        environment.matchByPosition(rays, shot.camera.position, markers);
        EXPECT_EQ(markers, view.markerIndices);
        ++checked;
    }
    // Guards against passing with too few comparisons when the view filter skips many shots.
    EXPECT_EQ(checked, 5);
}

TEST(PillarsMatchingRooms, MatchByPositionAmbiguityAndPillarsFacingAway) {
    // Seen from the height of the bottom markers, B's bottom marker hides behind A's.
    const float bottom = Scheme::Kestrovanix().pillarsVerticalOffset;
    // At this height the rays to both bottom markers are level and coincide. The top marker of A
    // stands 1.3 higher at distance 2, about 33 degrees up, while B's at distance 4 is only 18
    // degrees up, so A's top is alone.
    const vec3 position(0.0f, bottom, 0.0f);
    const struct {
        const char* name;
        float fov01A;  // A at +x faces away from the tracker; B behind it faces the tracker
        float fov01B;
        std::size_t marker;  // of A, along whose ray we look
        MarkerIndex expected;
    } cases[] = {
        {"two markers within 2 degrees", 1.0f, 1.0f, 0, DroppedMarker},
        {"a lone marker", 1.0f, 1.0f, 2, 2},
        {"A faces away", 0.5f, 1.0f, 2, NoMarker},
        {"A faces away, B behind it is seen", 0.5f, 1.0f, 0, 3},
        {"ambiguous however the second pillar faces", 1.0f, 0.1f, 0, DroppedMarker},
    };
    // When A faces away, its bottom marker no longer competes and the ray belongs to B's bottom
    // marker, index 1 · 3 + 0 = 3. The reverse does not hold: in the last case B looks away
    // through a narrow field, and A's marker is dropped all the same.
    for (const auto& c : cases) {
        const std::vector<DirectedPillar> room = {{{2.0f, 0.0f, 0.0f}, 1, 0.0f, c.fov01A},
                                                  {{4.0f, 0.0f, 0.0f}, 1, 0.0f, c.fov01B}};
        const IEnvironment environment = createThroughSelector(layoutText(room, Scheme::Kestrovanix()));
        const vec3 marker = room[0].getMarkers(Scheme::Kestrovanix())[c.marker];
        const vec3 ray = (marker - position) / KestrovanixMath::norm(marker - position);
        std::vector<MarkerIndex> markers;
        // The second ray points where no marker stands, so every case also checks that the rays
        // are answered independently and in order.
        environment.matchByPosition(std::vector<vec3>{ray, vec3(0.0f, 0.0f, 1.0f)}, position, markers);
        EXPECT_EQ(markers, (std::vector<MarkerIndex>{c.expected, NoMarker})) << c.name;
    }
}

}  // namespace

namespace {

using namespace PillarsTest;

// Hypotheses of one anchor pair, on a detection of what a camera at (1.5, 1.3, 1.2) sees.
struct Juxtaposition {
    // What the environment is built from. Keeping it apart from the pillars in view lets a test
    // move, add or re-kind a pillar on one side only.
    std::vector<DirectedPillar> room;
    std::vector<DirectedPillar> standing;  // what the camera sees, known or not
    // Empty when the hypothesis was rejected, so tests assert it before they read a match from it.
    std::optional<ManyPillarsEnvironment::MatchSample> sample;
    // Maps a detection to the standing pillar it came from, since detections arrive in azimuth
    // order and not in the order of the list.
    std::vector<std::size_t> standingOfDetected;

    Juxtaposition(std::vector<DirectedPillar> known, std::vector<DirectedPillar> seen) : room(known), standing(seen) {
        const Pose camera{{1.5f, 1.3f, 1.2f}, heading(0.2f)};
        std::vector<std::size_t> all(standing.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        const View view = viewOf(camera, standing, Scheme::Kestrovanix(), all);
        const PillarsDetection detection(view.rays, Scheme::Kestrovanix());
        // An EXPECT, because the fatal ASSERT macros cannot be used in a constructor. If a pillar
        // is lost or split here, the pairings below do not mean what the tests assume.
        EXPECT_EQ(detection.pillars.size(), standing.size());
        std::vector<vec2> floor;
        for (std::size_t p = 0; p < detection.pillars.size(); ++p) {
            // The floor point drops the height and stays in camera axes, in the same order as the
            // detected pillars.
            floor.push_back({detection.pillars[p].position.x(), detection.pillars[p].position.z()});
            standingOfDetected.push_back(view.markerIndices[detection.rayIndices[p * 3]] / 3);
        }
        const ManyPillarsEnvironment environment(room, Scheme::Kestrovanix());
        // Anchors: the detections of standing pillars 0 and 1, taken for known pillars 0 and 1.
        const auto detected = [&](std::size_t s) {
            return static_cast<std::size_t>(std::find(standingOfDetected.begin(), standingOfDetected.end(), s) -
                                            standingOfDetected.begin());
        };
        // The hypothesis fixes two pairs, from which the placement of the room follows; the other
        // detections are then compared with the known pillars near them. Standing pillars 0 and 1
        // must have been detected for this call to make sense.
        sample = environment.juxtapose(detected(0), detected(1), 0, 1, detection, floor);
    }

    // The known pillar matched to standing pillar s.
    std::size_t matchOf(std::size_t s) const {
        // Needs a sample. A standing pillar that was not detected gives 0, which equals none of
        // the values the tests expect.
        for (std::size_t p = 0; p < standingOfDetected.size(); ++p) {
            if (standingOfDetected[p] == s) return sample->pillarIds[p];
        }
        return 0;
    }
};

constexpr std::size_t Invalid = ManyPillarsEnvironment::InvalidId;

TEST(PillarsJuxtapose, AnchorsFacingAwayRejectTheHypothesis) {
    const std::vector<DirectedPillar> room = {
        {{0.0f, 0.0f, 0.0f}, 0, 0.0f, 1.0f}, {{3.0f, 0.0f, 0.0f}, 1, 0.0f, 1.0f}, {{0.0f, 0.0f, 3.0f}, 2, 0.0f, 1.0f}};
    const Juxtaposition seen(room, room);
    ASSERT_TRUE(seen.sample);
    // The two anchors are included in the count, so 3 means that one further pillar was matched.
    EXPECT_EQ(seen.sample->matchedCount, 3);
    EXPECT_EQ(seen.matchOf(2), 2u);
    EXPECT_NEAR(seen.sample->meanSqrError, 0.0f, 1e-6f);

    // Pillar 0 sees a half turn around the direction away from the camera, then towards it.
    std::vector<DirectedPillar> away = room;
    // Seen from pillar 0 at the origin, the camera at (1.5, 1.2) lies at about 39 degrees. A half
    // turn centred on 0.625, or 225 degrees, covers 135 to 315 and misses it; centred on 0.125, or
    // 45 degrees, it covers -45 to 135 and includes it.
    away[0].fov01 = 0.5f;
    away[0].angle01 = 0.625f;
    // The position still fits perfectly, but a camera there could not have seen this anchor.
    EXPECT_FALSE(Juxtaposition(away, room).sample);
    away[0].angle01 = 0.125f;
    EXPECT_TRUE(Juxtaposition(away, room).sample);
}

TEST(PillarsJuxtapose, ContestedAndCrowdedPillarsStayUnmatched) {
    const DirectedPillar a{{0.0f, 0.0f, 0.0f}, 0, 0.0f, 1.0f}, b{{3.0f, 0.0f, 0.0f}, 1, 0.0f, 1.0f};
    // Two standing pillars near the one known pillar of kind 2: both single it out.
    const Juxtaposition contested({a, b, {{0.0f, 0.0f, 3.0f}, 2, 0.0f, 1.0f}},
                                  {a, b, {{-0.25f, 0.0f, 3.0f}, 2, 0.0f, 1.0f}, {{0.25f, 0.0f, 3.0f}, 2, 0.0f, 1.0f}});
    // The hypothesis survives because the anchors fit; only the contested pillars go without a
    // match. Both stand 0.25 from the known one, within the search radius of 0.39, and neither has
    // the better claim.
    ASSERT_TRUE(contested.sample);
    EXPECT_EQ(contested.matchOf(2), Invalid);
    EXPECT_EQ(contested.matchOf(3), Invalid);
    EXPECT_EQ(contested.sample->matchedCount, 2);

    // One standing pillar within reach of two known pillars of its kind.
    const Juxtaposition crowded({a, b, {{-0.2f, 0.0f, 3.0f}, 2, 0.0f, 1.0f}, {{0.2f, 0.0f, 3.0f}, 2, 0.0f, 1.0f}},
                                {a, b, {{0.0f, 0.0f, 3.0f}, 2, 0.0f, 1.0f}});
    ASSERT_TRUE(crowded.sample);
    // Both known pillars are 0.2 away. Choosing either would be arbitrary and could give three
    // markers wrong indices, so the detection stays unmatched.
    EXPECT_EQ(crowded.matchOf(2), Invalid);
    EXPECT_EQ(crowded.sample->matchedCount, 2);

    // A known pillar of another kind at that place is no candidate either.
    const Juxtaposition otherKind({a, b, {{0.0f, 0.0f, 3.0f}, 1, 0.0f, 1.0f}},
                                  {a, b, {{0.0f, 0.0f, 3.0f}, 2, 0.0f, 1.0f}});
    ASSERT_TRUE(otherKind.sample);
    // The place fits exactly, so the kind alone decides here.
    EXPECT_EQ(otherKind.matchOf(2), Invalid);
}

}  // namespace

namespace {

using namespace PillarsTest;

// The environment is read-only once built: threads share it without locks.
TEST(PillarsMatchingThreads, SeveralThreadsMatchAtOnce) {
    const std::vector<DirectedPillar> room = randomRoom(12, 10.0f, 2.0f, 7);
    const IEnvironment environment = createThroughSelector(
        KestrovanixSerialization::Base64Converter::encode(Serialization::serialize(room, Scheme::Kestrovanix())));
    std::mt19937 random(11);
    // Drawn before the threads start, because the random engine is changed by each draw and must
    // not be shared.
    const Shot shot = randomShot(room, 10.0f, 0.0f, random);
    const View view = viewOf(shot.camera, room, Scheme::Kestrovanix(), shot.seen);
    std::vector<std::thread> threads;
    // Successes are counted and checked after the join, so the threads need no test assertions of
    // their own.
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                const Matched m = matchOf(environment, view.rays);
                std::vector<MarkerIndex> markers;
                // Runs alongside match so that both queries read the shared environment at once;
                // its answer is not compared.
                environment.matchByPosition(view.rays, shot.camera.position, markers);
                good += m.found && m.markers == view.markerIndices;
            }
        });
    }
    // The threads hold references to locals of this test, so they must end before those go out of
    // scope. The total is 4 threads times 20 rounds, and one differing answer makes it fall short
    // of 80.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 80);
}

}  // namespace

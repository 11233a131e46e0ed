/*
 * Tests the plug-in that appends markers to those of an underlying environment. The fixture loads
 * the plug-in and the selector library; provide() registers a ScriptedEnvironment with the
 * selector and returns its code, which goes into the plug-in's data text. The plug-in then
 * receives that very object from the selector, so a test can make its calls fail, change its
 * marker count and count its reads while the outer environment is in use. Other tests put real
 * plug-ins underneath and compare the outer answers with the inner ones.
 */
#include "AdditionalMarkersTestSupport.h"

#include <kestrovanix/arbitrary2d/Serialization.h>
#include <kestrovanix/pillars/ILibrary.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using namespace KxTest;
using Pose = KestrovanixMath::poseP3Q<float>;

// An environment living in the test program, served through a provider registered with the
// selector. A mutable one lists 1, 2, 3, 1, 2, ... of its markers on successive reads.
class ScriptedEnvironment : public Implements<ScriptedEnvironment, InterfacedObject, IEnvironment> {
public:
    ScriptedEnvironment(std::vector<vec3> markers, bool isMutable)
        : _markers(std::move(markers)), _mutable(isMutable) {}

    void isMutable(LongBool& mutableMarkers) {
        // Creating an environment over this one asks for its mutability, so this failure comes out
        // of createEnvironment.
        if (failIsMutable) throw Exception(Codes::NotImplemented, "no mutability here");
        mutableMarkers = _mutable;
    }
    void getMarkers(std::vector<vec3>& markers) {
        if (failGetMarkers) throw Exception(Codes::InvalidArgument, "markers unavailable");
        // With three markers, reads 0, 1, 2 and 3 return 1, 2, 3 and 1 of them. The count reaches
        // 3, so a mutable instance needs at least three markers, or the range below runs past the
        // end. The increment is atomic, so concurrent readers get different numbers. A read that
        // throws above, or one of a fixed list, is not counted.
        const std::size_t count = _mutable ? 1 + reads++ % 3 : _markers.size();
        markers.assign(_markers.begin(), _markers.begin() + static_cast<std::ptrdiff_t>(count));
    }
    void filterRay(vec3, vec3, LongBool& accepted) { accepted = false; }
    void match(std::span<const vec3>, std::vector<MarkerIndex>&, Pose&, LongBool&) {
        throw Exception(Codes::NotImplemented, "cannot match");
    }
    // Gives marker 0 for each ray. The tests expect other answers from the outer environment,
    // which shows that it searches its own combined list and does not forward the call.
    void matchByPosition(std::span<const vec3> rays, vec3, std::vector<MarkerIndex>& markers) {
        markers.assign(rays.size(), 0);
    }

    // Public and atomic, so that a test can set or read them while the plug-in holds the object
    // and other threads call it.
    std::atomic<bool> failIsMutable = false;
    std::atomic<bool> failGetMarkers = false;
    std::atomic<unsigned> reads = 0;

private:
    std::vector<vec3> _markers;
    bool _mutable;
};

// The kite layout under a ceiling at 3 m, and the rays to its markers seen from (0.4, 1.5, 0.7)
// turned 0.6 rad about +Y.
const std::string KiteCode = "KestrovanixZylEnvironmentArbitrary2D~" +
                             Kestrovanix::Zyl::Environment::Arbitrary2D::Serialization::toText(
                                 {{{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 2.0f}, {1.5f, 1.2f}}, 3.0f, false});

// Ray i points to marker order[i], so a correct match returns order itself.
std::vector<vec3> kiteRays(const std::vector<MarkerIndex>& order) {
    // Must agree with KiteCode: its pairs are x and z, and its height 3 becomes y.
    const vec3 markers[] = {{0.0f, 3.0f, 0.0f}, {1.0f, 3.0f, 0.0f}, {0.0f, 3.0f, 2.0f}, {1.5f, 3.0f, 1.2f}};
    // A unit quaternion holds the sine and cosine of half the angle, hence 0.3 for a turn of 0.6
    // rad.
    const KestrovanixMath::quaternion<float> turn{0.0f, std::sin(0.3f), 0.0f, std::cos(0.3f)};
    std::vector<vec3> rays;
    for (const MarkerIndex k : order) {
        // For marker 0 this is (-0.4, 1.5, -0.7), of length about 1.70. The conjugate then turns
        // the unit vector from world axes back into the tracker's frame.
        const vec3 d = markers[k] - vec3{0.4f, 1.5f, 0.7f};
        rays.push_back(KestrovanixMath::mul(KestrovanixMath::conj(turn), d / KestrovanixMath::norm(d)));
    }
    return rays;
}

// The unit direction at angle degrees from +X towards +Y.
vec3 direction(float degrees) {
    const float a = degrees * 3.14159265f / 180.0f;
    return {std::cos(a), std::sin(a), 0.0f};
}

// Holds the two library interfaces and the names registered by the running test. The selector's
// registry is shared by the whole process and outlives a test, so TearDown must take those names
// out again or a later test could find them.
class AdditionalMarkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        library = getLibraryInterface<AdditionalMarkers::ILibrary>((PluginFolder + AdditionalMarkersFile).c_str());
        selector = getLibraryInterface<Selector::ILibrary>(SelectorCopy.c_str());
        // A null interface ends SetUp and skips the test body. TearDown still runs, but registered
        // is empty by then, so it makes no call through a null selector.
        ASSERT_TRUE(library);
        ASSERT_TRUE(selector);
    }
    void TearDown() override {
        // A name provided twice is also unregistered twice; the second call finds nothing, which
        // the selector accepts as no error.
        for (const std::string& name : registered) selector.unregisterEnvironmentProvider(std::string_view(name));
    }

    // The code of an environment of the test program, registered under name.
    std::string provide(const std::string& name, const ObjectPtr<ScriptedEnvironment>& environment) {
        registered.push_back(name);
        // The lambda keeps a reference, so the scripted object lives at least as long as its
        // provider. Each creation hands out the same object, whatever the data text says.
        auto provider = ObjectPtr<ScriptedProvider>::create(
            [environment](std::string_view, IEnvironment& out) { out = environment.as<IEnvironment>(); });
        selector.registerEnvironmentProvider(std::string_view(name), provider.as<IEnvironmentConstructor>());
        // The "~" is needed even with no data after it: a code without one is taken for the older
        // Base64 form.
        return name + "~";
    }

    // Calls the plug-in directly; the selector comes in only when the plug-in resolves
    // underlyingCode.
    IEnvironment create(const std::vector<vec3>& markers, const std::string& underlyingCode) {
        return createWith(library, additionalMarkersData(markers, underlyingCode));
    }

    // Pairs the code with the message, so that one comparison checks both.
    std::pair<ExceptionCode, std::string> createFailure(const std::string& data) {
        return failureOf([&] { createWith(library, data); });
    }

    std::vector<MarkerIndex> matchByPosition(const IEnvironment& environment, const std::vector<vec3>& rays,
                                             vec3 position) {
        std::vector<MarkerIndex> indices;
        environment.matchByPosition(std::span<const vec3>(rays), position, indices);
        return indices;
    }

    AdditionalMarkers::ILibrary library;
    Selector::ILibrary selector;
    std::vector<std::string> registered;
};

TEST_F(AdditionalMarkersTest, ExampleRecordListsTheInnerMarkersThenTheAddedOne) {
    // The name and "~" take 18 characters and the filler 22, which makes 40, or 0x28, the length
    // byte expected below.
    const std::string underlying = "KxTestEnvironment~" + std::string(22, 'x');
    ASSERT_EQ(underlying.size(), 40u);
    const std::string data = additionalMarkersData({{1.0f, 2.0f, 3.0f}}, underlying);
    const KestrovanixSerialization::Bytes bytes = KestrovanixSerialization::Base64Converter::decode(data);
    // One version byte, one marker count, 12 bytes for three floats, one text length and 40
    // characters: 1 + 1 + 12 + 1 + 40 = 55.
    ASSERT_EQ(bytes.size(), 55u);
    // The 15 bytes before the text: version 0, one marker, then 1.0f, 2.0f and 3.0f with the low
    // byte first, then the length.
    EXPECT_EQ(KestrovanixSerialization::Bytes(bytes.begin(), bytes.begin() + 15),
              (KestrovanixSerialization::Bytes{0x00, 0x01, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40, 0x28}));
    IEnvironment environment = createWith(library, data);
    EXPECT_EQ(markersOf(environment), (std::vector<vec3>{TestMarkers[0], TestMarkers[1], {1.0f, 2.0f, 3.0f}}));
    // Starts true, so the false expected below must have been written by the call.
    LongBool mutableMarkers = true;
    environment.isMutable(mutableMarkers);
    EXPECT_FALSE(mutableMarkers);
}

TEST_F(AdditionalMarkersTest, NestedOverPillarsMarkersFollowTheInnerOnesAndMatchingIsTheInnerEnvironments) {
    namespace Pillars = Kestrovanix::Zyl::Environment::Pillars;
    auto pillars =
        getLibraryInterface<Pillars::ILibrary>((PluginFolder + "libKestrovanixZylEnvironmentPillars.so").c_str());
    ASSERT_TRUE(pillars);
    Pillars::IScheme scheme;
    pillars.getSchemeByName(std::string_view("Kestrovanix"), scheme);
    ASSERT_TRUE(scheme);
    const std::vector<Pillars::PillarData> room = {{{0.0f, 0.0f, 0.0f}, 0, 0.0f, 1.0f},
                                                   {{3.0f, 0.0f, 0.0f}, 1, 0.0f, 1.0f},
                                                   {{0.0f, 0.0f, 3.0f}, 2, 0.0f, 1.0f},
                                                   {{3.0f, 0.0f, 3.0f}, 0, 0.0f, 1.0f}};
    std::string data;
    pillars.serialize(std::span<const Pillars::PillarData>(room), scheme, data);
    const std::string pillarsCode = "KestrovanixZylEnvironmentPillars~" + data;

    IEnvironment inner;
    selector.createEnvironment(std::string_view(pillarsCode), inner);
    const std::vector<vec3> added = {{1.5f, 2.9f, 1.5f}, {-2.0f, 2.9f, 4.0f}};
    IEnvironment outer = create(added, pillarsCode);
    std::vector<vec3> expected = markersOf(inner);
    // Makes sure that the rays built below are numerous enough for the comparison to mean
    // something.
    ASSERT_GE(expected.size(), 8u);
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(markersOf(outer), expected);

    // Every pillar marker seen from the middle of the room, turned 0.4 rad: the inner environment
    // finds the pose, and the outer one answers exactly the same.
    const Pose camera{{1.5f, 1.4f, 1.2f}, {0.0f, std::sin(0.2f), 0.0f, std::cos(0.2f)}};
    std::vector<vec3> rays;
    // Stops before the added markers at the end of the list: with 8 inner and 2 added ones, k runs
    // from 0 to 7. The inner environment does not know the added ones.
    for (std::size_t k = 0; k + added.size() < expected.size(); ++k) {
        const vec3 local = KestrovanixMath::mul(KestrovanixMath::conj(camera.rotation), expected[k] - camera.position);
        rays.push_back(local / KestrovanixMath::norm(local));
    }
    // The outer results start with odd values (index 99, position 9) that the inner ones lack, so
    // equality shows that the outer call wrote both.
    std::vector<MarkerIndex> innerIndices, outerIndices{99};
    Pose innerPose, outerPose{{9.0f, 9.0f, 9.0f}, {}};
    LongBool innerFound, outerFound;
    inner.match(std::span<const vec3>(rays), innerIndices, innerPose, innerFound);
    outer.match(std::span<const vec3>(rays), outerIndices, outerPose, outerFound);
    EXPECT_TRUE(innerFound);
    EXPECT_TRUE(outerFound);
    EXPECT_EQ(outerIndices, innerIndices);
    EXPECT_EQ(outerPose, innerPose);
}

TEST_F(AdditionalMarkersTest, NestedOverArbitrary2DMatchingIsTheInnerEnvironments) {
    IEnvironment inner;
    selector.createEnvironment(std::string_view(KiteCode), inner);
    const std::vector<vec3> added = {{5.0f, 2.0f, 5.0f}, {-1.0f, 2.5f, 0.5f}};
    // Built through the selector too: the plug-in re-enters it on the same thread.
    IEnvironment outer;
    selector.createEnvironment(std::string_view(AdditionalMarkersName + "~" + additionalMarkersData(added, KiteCode)),
                               outer);
    ASSERT_TRUE(outer);

    std::vector<vec3> expected = markersOf(inner);
    ASSERT_EQ(expected.size(), 4u);
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(markersOf(outer), expected);

    // Four rays that fix a pose, then two that are too few for one, so the answer for a failed
    // match is compared as well.
    for (const std::vector<vec3>& rays : {kiteRays({2, 0, 3, 1}), kiteRays({0, 1})}) {
        std::vector<MarkerIndex> innerIndices, outerIndices{99};
        // Both poses start from the same odd value, so a failed match that leaves the pose alone
        // still compares equal.
        Pose innerPose{{9.0f, 9.0f, 9.0f}, {}}, outerPose = innerPose;
        LongBool innerFound, outerFound;
        inner.match(std::span<const vec3>(rays), innerIndices, innerPose, innerFound);
        outer.match(std::span<const vec3>(rays), outerIndices, outerPose, outerFound);
        EXPECT_EQ(static_cast<bool>(outerFound), static_cast<bool>(innerFound));
        EXPECT_EQ(outerIndices, innerIndices);
        EXPECT_EQ(outerPose, innerPose);
    }

    // The ceiling's filter refuses a ray pointing steeply down; this environment never does.
    LongBool accepted = false;
    // accepted was false before the call, so the true checked next comes from the environment.
    outer.filterRay(vec3{0.0f, 1.0f, 0.0f}, vec3{0.0f, -1.0f, 0.0f}, accepted);
    EXPECT_TRUE(accepted);

    // Added markers over added markers: the inner list comes first at every level.
    IEnvironment twice =
        create({{0.0f, 0.0f, 9.0f}}, AdditionalMarkersName + "~" + additionalMarkersData(added, KiteCode));
    // Four kite markers, the two added at the first level and this one make seven, in that order.
    expected.push_back({0.0f, 0.0f, 9.0f});
    EXPECT_EQ(markersOf(twice), expected);
}

// The combined indices are 0 and 1 for the scripted markers, 2 for the one at 40° and 3 for the
// one at the position itself, which has no direction and is not expected for any ray.
TEST_F(AdditionalMarkersTest, MatchByPositionTakesTheMarkerWithinTwoDegreesUnlessAnotherIsNearlyAsClose) {
    const vec3 position{1.0f, -2.0f, 0.5f};
    // Placed relative to position, a marker is seen along direction(degrees) from there; the
    // factor 10 does not affect the angle.
    auto at = [&](float degrees) { return position + direction(degrees) * 10.0f; };
    // Underlying markers at 0° and 3°, an added one at 40° and one exactly at the position.
    const std::string code =
        provide("Scripted", ObjectPtr<ScriptedEnvironment>::create(std::vector<vec3>{at(0.0f), at(3.0f)}, false));
    IEnvironment environment = create({at(40.0f), position}, code);

    // What decides is the second-nearest angle divided by the nearest. 2/1 = 2 and 4.5/1.5 = 3 are
    // dropped, while 3.5/0.5 = 7 is kept. At 41.5° the nearest marker is 1.5° away and the next
    // 38.5°, so index 2 is clear.
    const std::pair<float, MarkerIndex> cases[] = {
        {0.0f, 0},  // exactly at a marker
        {3.0f, 1},
        {1.0f, DroppedMarker},   // 1° from one, 2° from the other
        {-0.5f, 0},              // 0.5° and 3.5°: the second is more than five times as far
        {-1.5f, DroppedMarker},  // 1.5° and 4.5°: it is not
        {-2.5f, NoMarker},       // more than 2° from every marker
        {41.5f, 2},              // an added marker: an index past the underlying ones
        {20.0f, NoMarker},
    };
    std::vector<vec3> rays;
    std::vector<MarkerIndex> expected;
    for (const auto& [degrees, index] : cases) {
        rays.push_back(direction(degrees));
        expected.push_back(index);
    }
    EXPECT_EQ(matchByPosition(environment, rays, position), expected);

    // A single marker: a ray within 2° of it is never ambiguous.
    IEnvironment single =
        create({at(10.0f)}, provide("Empty", ObjectPtr<ScriptedEnvironment>::create(std::vector<vec3>{}, false)));
    // The rays lie 1.9° and 2.1° from the marker at 10°, one on each side of the limit.
    EXPECT_EQ(matchByPosition(single, {direction(11.9f), direction(12.1f)}, position),
              (std::vector<MarkerIndex>{0, NoMarker}));
    // No marker with a direction: nothing matches.
    for (const std::vector<vec3>& added : {std::vector<vec3>{}, std::vector<vec3>{position}}) {
        // The provider named Empty is still registered from the step above, since names are
        // removed only in TearDown.
        IEnvironment none = create(added, "Empty~");
        // The second ray has zero length and so no angle to any marker; it too must give NoMarker.
        EXPECT_EQ(matchByPosition(none, {direction(0.0f), vec3{0.0f, 0.0f, 0.0f}}, position),
                  (std::vector<MarkerIndex>{NoMarker, NoMarker}));
    }
}

TEST_F(AdditionalMarkersTest, FailuresKeepTheirCodeAndMessage) {
    auto failing = ObjectPtr<ScriptedEnvironment>::create(std::vector<vec3>{}, false);
    failing->failIsMutable = true;
    const std::string failingCode = provide("FailingMutability", failing);
    KestrovanixSerialization::Bytes versionOne =
        KestrovanixSerialization::Base64Converter::decode(additionalMarkersData({}, "A~"));
    // The first byte is the record's version, and no converter exists for version 1.
    versionOne[0] = 1;
    // In the last case 10 Base64 characters carry 7 whole bytes. The version and the count take
    // two, which leaves the 5 bytes named in the message where one marker needs 12.
    const std::tuple<std::string, ExceptionCode, std::string> cases[] = {
        {additionalMarkersData({}, "Missing~x"), Codes::Fail, "Failed to load dynamic library: Missing"},
        {additionalMarkersData({}, "KxTestEnvironment~fail:inner refused"), Codes::NotImplemented, "inner refused"},
        {additionalMarkersData({}, "KxTestEnvironment~invalid"), Codes::InvalidArgument, InvalidDataMessage},
        {additionalMarkersData({}, failingCode), Codes::NotImplemented, "no mutability here"},
        {"", Codes::Fail, "KestrovanixSerialization error buf != nullptr"},
        {KestrovanixSerialization::Base64Converter::encode(versionOne), Codes::Fail,
         "need VersionConverter implementation"},
        {additionalMarkersData({{1.0f, 2.0f, 3.0f}}, "A~").substr(0, 10), Codes::Fail,
         "KestrovanixSerialization error Vector of 1 elements, 5 bytes left"},
    };
    for (const auto& [data, code, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(createFailure(data), std::make_pair(code, message));
    }

    // Without a selector beside it or on the loader's path the plug-in cannot build anything.
    auto lonely =
        getLibraryInterface<AdditionalMarkers::ILibrary>((std::string(KX_LONELY_DIR) + AdditionalMarkersFile).c_str());
    // The plug-in file itself loads without a selector; the failure comes only when an environment
    // is created.
    ASSERT_TRUE(lonely);
    EXPECT_EQ(failureOf([&] { createWith(lonely, additionalMarkersData({}, "KxTestEnvironment~x")); }),
              std::make_pair(Codes::Fail, std::string("_selectorLibrary == nullptr")));
}

TEST_F(AdditionalMarkersTest, MutableUnderlyingMarkersAreReadAgainAndTheAddedIndicesMove) {
    const std::vector<vec3> own = {{1.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}};
    auto underlying = ObjectPtr<ScriptedEnvironment>::create(own, true);
    const vec3 added{0.0f, 0.0f, 5.0f};
    // The counts below depend on the order of the reads: creation gets 1 marker, the two markersOf
    // calls 2 and 3, and matchByPosition 1 again. One more read in between would shift them all.
    IEnvironment environment = create({added}, provide("Mutable", underlying));
    LongBool mutableMarkers = false;
    environment.isMutable(mutableMarkers);
    EXPECT_TRUE(mutableMarkers);
    // Construction read one marker; every read now reads the underlying list again.
    EXPECT_EQ(markersOf(environment), (std::vector<vec3>{own[0], own[1], added}));
    EXPECT_EQ(markersOf(environment), (std::vector<vec3>{own[0], own[1], own[2], added}));
    // The added marker straight along +Z from the origin: index 1 after a read of one marker.
    EXPECT_EQ(matchByPosition(environment, {vec3{0.0f, 0.0f, 1.0f}}, {}), std::vector<MarkerIndex>{1});

    underlying->failGetMarkers = true;
    // The odd contents here and in indices below show that a failed call leaves the caller's
    // output as it was.
    std::vector<vec3> markers{{7.0f, 7.0f, 7.0f}};
    EXPECT_EQ(failureOf([&] { environment.getMarkers(markers); }),
              std::make_pair(Codes::InvalidArgument, std::string("markers unavailable")));
    EXPECT_EQ(markers, (std::vector<vec3>{{7.0f, 7.0f, 7.0f}}));
    std::vector<MarkerIndex> indices{5};
    EXPECT_EQ(failureOf([&] { environment.matchByPosition(std::span<const vec3>(own), vec3{}, indices); }).first,
              Codes::InvalidArgument);
    EXPECT_EQ(indices, std::vector<MarkerIndex>{5});
}

TEST_F(AdditionalMarkersTest, MutableMarkerListIsReadAgainSafelyFromSeveralThreads) {
    auto underlying = ObjectPtr<ScriptedEnvironment>::create(
        std::vector<vec3>{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}, true);
    const vec3 added{-1.0f, 0.0f, 0.0f};
    IEnvironment environment = create({added}, provide("Shared", underlying));
    // Taken after creation, so that the read made while creating is not counted.
    const unsigned readsBefore = underlying->reads;
    constexpr int Threads = 4;
    constexpr int Rounds = 200;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the other
        // captures are references and stay valid until the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                // Even threads list the markers and odd ones match, so both paths that reread the
                // underlying list run at the same time.
                if (t % 2 == 0) {
                    const std::vector<vec3> markers = markersOf(environment);
                    // Always a prefix of the underlying list, then the added marker.
                    if (markers.size() < 2 || markers.size() > 4 || markers.back() != added) ++wrong;
                } else {
                    std::vector<MarkerIndex> indices;
                    // The temporary vector lives to the end of this statement, so the span stays
                    // valid during the call.
                    environment.matchByPosition(std::span<const vec3>(std::vector<vec3>{{-1.0f, 0.0f, 0.0f}}), vec3{},
                                                indices);
                    // The ray points at the added marker, whose index equals the number of
                    // underlying markers just read: 1, 2 or 3.
                    if (indices.size() != 1 || indices[0] < 1 || indices[0] > 3) ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    // Each of the 4 × 200 = 800 calls reads the underlying list exactly once.
    EXPECT_EQ(underlying->reads - readsBefore, static_cast<unsigned>(Threads * Rounds));
}

}  // namespace

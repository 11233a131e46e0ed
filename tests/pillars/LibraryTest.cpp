/*
 * Exercises the pillar plugin through its public interfaces: schemes are fetched and edited,
 * layouts are written to text and read back, and environments are built from such text. The
 * fixture loads the plugin afresh for each test and wraps the fetch, read and write steps in small
 * helpers. Expected failures go through failureOf, which yields a code and a message to compare.
 * Reading and writing accept layouts that make no sense as a room; consistency is checked when an
 * environment is built, so the refusal tests go through createEnvironment.
 */
#include "PluginSupport.h"
#include "SyntheticRoom.h"

#include <kestrovanix/pillars/ManyPillarsEnvironment.h>
#include <kestrovanix/pillars/PillarsSerialization.h>

#include <gtest/gtest.h>

#include <bit>
#include <random>

namespace {

using namespace PillarsTest;
using Pillars::IDeserializedEnvironment;
using Pillars::IScheme;

class PillarsLibrary : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may call the library
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(library); }

    // Starts from an empty handle, so a failed lookup shows up as an empty scheme.
    IScheme builtIn() {
        IScheme scheme;
        library.getSchemeByName("Kestrovanix", scheme);
        return scheme;
    }
    IDeserializedEnvironment read(const std::string& text) {
        IDeserializedEnvironment layout;
        library.deserialize(text, layout);
        return layout;
    }
    std::string write(const std::vector<PillarData>& pillars, const IScheme& scheme) {
        std::string text;
        library.serialize(pillars, scheme, text);
        return text;
    }

    // Initialized when the fixture is constructed, which is before SetUp looks at it.
    Pillars::ILibrary library = loadPlugin();
};

TEST_F(PillarsLibrary, BuiltInSchemeByItsExactName) {
    IScheme scheme = builtIn();
    ASSERT_TRUE(scheme);
    std::uint32_t count = 0;
    scheme.getNumMarkersPerPillar(count);
    EXPECT_EQ(count, 3u);
    float value = 0.0f;
    scheme.getPillarLength(value);
    EXPECT_EQ(value, 1.3f);
    scheme.getDefaultFovDeg(value);
    EXPECT_EQ(value, 360.0f);
    scheme.getPillarsVerticalOffset(value);
    EXPECT_EQ(value, 0.114f);
    // True reads back with all 32 bits set, not as 1, so code that compares the raw value with 1
    // would get it wrong.
    LongBool strict;
    scheme.getStrictMatch(strict);
    EXPECT_EQ(strict.value, 0xFFFFFFFFu);
    scheme.getNumPillarsKinds(count);
    ASSERT_EQ(count, 3u);
    // Heights of the middle marker as a fraction of the pillar length: on a length of 1.3 these
    // are about 0.5, 0.65 and 0.8 above the bottom marker.
    const float middle[] = {0.3846f, 0.5f, 0.6154f};
    for (std::uint32_t kind = 0; kind < 3; ++kind) {
        std::vector<float> proportions;
        scheme.getProportions(kind, proportions);
        ASSERT_EQ(proportions.size(), 1u);
        EXPECT_NEAR(proportions[0], middle[kind], 1e-6f);
    }

    for (const char* name : {"kestrovanix", "Kestrovanix ", "", "Kestrovani"}) {
        // Refilled on every round, because the check is that a failed lookup empties a handle that
        // held a scheme before.
        scheme = builtIn();
        library.getSchemeByName(name, scheme);  // no error, and what it held is let go
        EXPECT_FALSE(scheme) << '"' << name << '"';
    }
}

TEST_F(PillarsLibrary, SchemeSlotsReadAndWriteTheirOwnCopy) {
    IScheme first = builtIn();
    IScheme second = builtIn();
    // Editing one handle must not reach the other: every lookup by name hands out an independent
    // scheme, so callers can adapt the built-in one without affecting each other.
    first.setPillarLength(2.0f);
    float length = 0.0f;
    second.getPillarLength(length);
    EXPECT_EQ(length, 1.3f);

    // Setting seven markers neither checks nor resizes the proportion lists. Kind 2 still has its
    // single value further down.
    first.setNumMarkersPerPillar(7);
    first.setDefaultFovDeg(90.0f);
    first.setPillarsVerticalOffset(-0.5f);
    std::uint32_t markers = 0;
    float fov = 0.0f, offset = 0.0f;
    first.getNumMarkersPerPillar(markers);
    first.getDefaultFovDeg(fov);
    first.getPillarsVerticalOffset(offset);
    EXPECT_EQ(markers, 7u);
    EXPECT_EQ(fov, 90.0f);
    EXPECT_EQ(offset, -0.5f);

    LongBool strict;
    first.setStrictMatch(LongBool(false));
    first.getStrictMatch(strict);
    EXPECT_EQ(strict.value, 0u);
    LongBool one;
    // The setter reduces its argument to true or false, so the 1 written here comes back as
    // 0xFFFFFFFF.
    one.value = 1;  // any non-zero value is strict
    first.setStrictMatch(one);
    first.getStrictMatch(strict);
    EXPECT_EQ(strict.value, 0xFFFFFFFFu);

    std::uint32_t kinds = 0;
    // Growing from three kinds to five keeps the first three lists and appends kinds 3 and 4 with
    // empty ones.
    first.setNumPillarsKinds(5);
    first.getNumPillarsKinds(kinds);
    EXPECT_EQ(kinds, 5u);
    // The leftover 9.0 shows that the getter replaces the caller's vector; appending would give
    // two values.
    std::vector<float> proportions = {9.0f};
    first.getProportions(2, proportions);
    EXPECT_EQ(proportions.size(), 1u);
    first.getProportions(4, proportions);
    EXPECT_TRUE(proportions.empty());
    // Three values are accepted although seven markers would need five. The setter takes the list
    // as it is, and an empty span clears it again.
    const float three[] = {0.1f, 0.2f, 0.3f};
    first.setProportions(three, 4);
    first.getProportions(4, proportions);
    EXPECT_EQ(proportions, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    first.setProportions(std::span<const float>(), 4);
    first.getProportions(4, proportions);
    EXPECT_TRUE(proportions.empty());
    // Shrinking drops kinds from the end, so kind 0 keeps its proportions and index 1 becomes the
    // first one out of range.
    first.setNumPillarsKinds(1);
    first.getNumPillarsKinds(kinds);
    EXPECT_EQ(kinds, 1u);
    first.getProportions(0, proportions);
    EXPECT_NEAR(proportions.at(0), 0.3846f, 1e-6f);

    // Kinds beyond the list are refused, not read or written.
    EXPECT_EQ(failureOf([&] { first.getProportions(1, proportions); }).first, Codes::InvalidArgument);
    EXPECT_EQ(failureOf([&] { first.setProportions(three, 1); }).first, Codes::InvalidArgument);
}

// A fixed text catches a change of the stored format that a round trip would miss, since a writer
// and a reader changed together still agree. Stored layouts depend on this form staying the same.
TEST_F(PillarsLibrary, WritesTheKnownTextOfAnEmptyLayout) {
    IScheme scheme = builtIn();
    scheme.setNumMarkersPerPillar(2);
    scheme.setPillarLength(1.0f);
    scheme.setPillarsVerticalOffset(0.0f);
    // Kinds held by a two-marker scheme are not written: one kind with no proportions is.
    EXPECT_EQ(write({}, scheme), "AgACAACAPwEAAAAAtEMAAAAAAA");
}

TEST_F(PillarsLibrary, RefusesFewerThanTwoMarkersAndAMissingScheme) {
    IScheme scheme = builtIn();
    scheme.setNumMarkersPerPillar(1);
    // The marker text shows that a refused write leaves the caller's string alone instead of
    // clearing it or filling part of it.
    std::string text = "untouched";
    EXPECT_EQ(failureOf([&] { library.serialize(std::span<const PillarData>(), scheme, text); }),
              std::make_pair(Codes::Fail, std::string("wrong numMarkersPerPillar value")));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(failureOf([&] { library.serialize(std::span<const PillarData>(), IScheme(), text); }).first,
              Codes::InvalidArgument);
}

TEST_F(PillarsLibrary, RoundTripThroughTheDataText) {
    // Kinds 111 and 300 are not kinds of the scheme. Writing does not check them, which lets this
    // test see what the record itself does: 300 - 256 = 44 comes back.
    const std::vector<PillarData> pillars = {{{1.0f, 0.5f, -2.0f}, 2, 0.25f, 0.5f},
                                             {{3.0f, 0.0f, 4.0f}, 111, 0.0f, 1.0f},
                                             {{0.0f, 0.0f, 0.0f}, 300, 0.0f, 1.0f}};
    IScheme scheme = builtIn();
    scheme.setStrictMatch(LongBool(false));
    IDeserializedEnvironment layout = read(write(pillars, scheme));
    std::vector<PillarData> back;
    layout.getPillars(back);
    ASSERT_EQ(back.size(), 3u);
    // Compared exactly, not within a tolerance: the floats must survive the text unchanged.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].position, pillars[i].position);
        EXPECT_EQ(back[i].angle01, pillars[i].angle01);
        EXPECT_EQ(back[i].fov01, pillars[i].fov01);
    }
    EXPECT_EQ(back[0].kind, 2u);
    EXPECT_EQ(back[1].kind, 111u);
    EXPECT_EQ(back[2].kind, 44u);  // a record keeps the low 8 bits

    // The layout hands out a new scheme at each request, so changing the first one leaves the
    // second at 1.3.
    IScheme first, second;
    layout.getScheme(first);
    layout.getScheme(second);
    first.setPillarLength(5.0f);
    float length = 0.0f;
    second.getPillarLength(length);
    EXPECT_EQ(length, 1.3f);
    LongBool strict;
    second.getStrictMatch(strict);
    EXPECT_FALSE(strict);
    std::uint32_t kinds = 0;
    second.getNumPillarsKinds(kinds);
    EXPECT_EQ(kinds, 3u);

    // Two markers per pillar come back as one kind with no proportions.
    scheme.setNumMarkersPerPillar(2);
    // The layout is a temporary that is gone after this statement, yet the scheme taken from it
    // stays usable.
    read(write(pillars, scheme)).getScheme(first);
    first.getNumPillarsKinds(kinds);
    EXPECT_EQ(kinds, 1u);
    std::vector<float> proportions = {1.0f};
    first.getProportions(0, proportions);
    EXPECT_TRUE(proportions.empty());
}

TEST_F(PillarsLibrary, ReadsOlderVersionsAndEmptyLayouts) {
    // Version 1, two pillars of kind 0, a three-marker scheme "ABC": garbage pillars allowed.
    using namespace Serialization;
    // Built from the version 1 records directly, since the library's own writer is not used to
    // produce this older form.
    const DirectedPillarRecord item(PositionRecord(1.0f, 0.0f, 2.0f), 0, 0.0f, 1.0f);
    const ContentVersion1 content({item, item}, SchemeRecordA(3, 1.3f, {{0.5f}}, "ABC"));
    const std::vector<std::uint8_t> bytes = SerializationVersion1::serialize(content);
    ASSERT_EQ(bytes.at(0), 1u);
    IDeserializedEnvironment layout = read(KestrovanixSerialization::Base64Converter::encode(bytes));
    IScheme scheme;
    layout.getScheme(scheme);
    LongBool strict;
    // Version 1 content reads as not strict, unlike the built-in scheme, so older layouts go on
    // tolerating pillars they do not know.
    scheme.getStrictMatch(strict);
    EXPECT_FALSE(strict);
    std::vector<PillarData> pillars;
    layout.getPillars(pillars);
    EXPECT_EQ(pillars.size(), 2u);

    // Reuses a vector that still holds two pillars, so reading an empty layout has to clear it.
    read("AgACAACAPwEAAAAAtEMAAAAAAA").getPillars(pillars);
    EXPECT_TRUE(pillars.empty());

    IDeserializedEnvironment failed;
    EXPECT_EQ(failureOf([&] { library.deserialize("AwA", failed); }),
              std::make_pair(Codes::Fail, std::string("need VersionConverter implementation")));
    // After a failed read the handle is still empty, so it can be tested for success without
    // looking at the code.
    EXPECT_FALSE(failed);
    EXPECT_EQ(failureOf([&] { library.deserialize("", failed); }).second,
              "KestrovanixSerialization error buf != nullptr");
}

// An IScheme of the caller's own that records which slots are asked, in order.
class RecordingScheme : public Implements<RecordingScheme, InterfacedObject, IScheme> {
public:
    // Filled by the getters as a side effect. The serializer has to work with any implementation
    // of the interface, and this list shows that it goes through the slots and in which order.
    std::vector<std::string> calls;
    // Number of kinds reported, and with it how many proportion lists the serializer asks for.
    std::uint32_t kinds = 2;
    // When set, the length getter throws after recording its call, in the middle of a write.
    bool failLength = false;

    void getNumMarkersPerPillar(std::uint32_t& v) { calls.push_back("markers"), v = 3; }
    void setNumMarkersPerPillar(std::uint32_t) {}
    void getPillarLength(float& v) {
        calls.push_back("length");
        if (failLength) throw Exception(Codes::NotImplemented, "no length");
        v = 2.0f;
    }
    void setPillarLength(float) {}
    void getDefaultFovDeg(float& v) { calls.push_back("fov"), v = 180.0f; }
    void setDefaultFovDeg(float) {}
    void getPillarsVerticalOffset(float& v) { calls.push_back("offset"), v = 0.25f; }
    void setPillarsVerticalOffset(float) {}
    void getStrictMatch(LongBool& v) { calls.push_back("strict"), v = true; }
    void setStrictMatch(LongBool) {}
    void setNumPillarsKinds(std::uint32_t) {}
    void getNumPillarsKinds(std::uint32_t& v) { calls.push_back("kinds"), v = kinds; }
    void getProportions(std::uint32_t kind, std::vector<float>& p) {
        calls.push_back("proportions " + std::to_string(kind));
        // Kind 0 gets one value and kind 1 gets two. The second does not fit three markers, which
        // shows that writing does not check list lengths.
        p.assign(kind + 1, 0.5f);  // lengths are written as they come
    }
    void setProportions(std::span<const float>, std::uint32_t) {}
};

// The kind count is read again before every proportion list and once more to end the loop: with
// two kinds it is asked three times. Caching the count or reordering the reads changes the
// recorded list and fails this test.
TEST_F(PillarsLibrary, SerializeReadsAnySchemeThroughItsSlotsInOrder) {
    auto recording = ObjectPtr<RecordingScheme>::create();
    const std::string text = write({}, recording.as<IScheme>());
    EXPECT_EQ(recording->calls, (std::vector<std::string>{"markers", "length", "strict", "fov", "offset", "kinds",
                                                          "proportions 0", "kinds", "proportions 1", "kinds"}));
    std::vector<DirectedPillar> pillars;
    Scheme scheme;
    // Decoded with the serialization code directly, so the values are checked without a second
    // pass through the plugin interface. A strict scheme arrives as allowGarbagePillars being
    // false.
    Serialization::deserialize(KestrovanixSerialization::Base64Converter::decode(text), pillars, scheme);
    EXPECT_EQ(scheme.proportions, (std::vector<std::vector<float>>{{0.5f}, {0.5f, 0.5f}}));
    EXPECT_EQ(scheme.pillarLength, 2.0f);
    EXPECT_EQ(scheme.defaultFovDeg, 180.0f);
    EXPECT_EQ(scheme.pillarsVerticalOffset, 0.25f);
    EXPECT_FALSE(scheme.allowGarbagePillars);

    // An exception thrown by the caller's scheme must come out of serialize with its own code and
    // message, not be replaced by a general failure.
    recording->failLength = true;
    EXPECT_EQ(failureOf([&] { write({}, recording.as<IScheme>()); }),
              std::make_pair(Codes::NotImplemented, std::string("no length")));
}

TEST_F(PillarsLibrary, RefusesInconsistentLayoutsWhenBuildingTheEnvironment) {
    const Scheme builtInScheme = Scheme::Kestrovanix();
    // Each variant breaks one rule of an otherwise valid layout, so the message can be tied to
    // that rule. With three markers, a kind needs exactly 3 - 2 = 1 proportion.
    Scheme oneMarker = builtInScheme;
    oneMarker.numMarkers = 1;
    Scheme shortList = builtInScheme;
    shortList.proportions[1] = {0.3f, 0.6f};
    Scheme manyKinds = builtInScheme;
    // Kind 111 is reserved for single markers, so ordinary kinds run from 0 to 110. That allows
    // 111 of them, and 112 is the first count refused.
    manyKinds.proportions.assign(112, {0.5f});
    const std::vector<DirectedPillar> two = {{{0.0f, 0.0f, 0.0f}, 0, 0.0f, 1.0f}, {{3.0f, 0.0f, 0.0f}, 1, 0.0f, 1.0f}};
    std::vector<DirectedPillar> badKind = two;
    badKind[1].kind = 3;
    // One more than the limit of 2048.
    const std::vector<DirectedPillar> tooMany(2049, two[0]);
    const struct {
        std::vector<DirectedPillar> pillars;
        Scheme scheme;
        std::string message;
    } cases[] = {
        {badKind, builtInScheme,
         "Pillars layout refused: pillar 1 has kind 3, which is neither one of the 3 kinds of the scheme nor the "
         "single-marker kind 111"},
        {two, shortList, "Pillars layout refused: kind 1 has 2 proportions, 1 expected for 3 markers per pillar"},
        {two, oneMarker, "Pillars layout refused: 1 markers per pillar, at least 2 are needed"},
        {two, manyKinds, "Pillars layout refused: 112 pillar kinds, at most 111 are supported"},
        {tooMany, builtInScheme, "Pillars layout refused: 2049 pillars, at most 2048 are supported"},
    };
    for (const auto& c : cases) {
        IEnvironment environment;
        EXPECT_EQ(failureOf([&] { library.createEnvironment(layoutText(c.pillars, c.scheme), environment); }),
                  std::make_pair(Codes::InvalidArgument, c.message));
        EXPECT_FALSE(environment);
        // The same message has to survive the longer way through the selector, where a user would
        // otherwise see only a general failure.
        EXPECT_EQ(failureOf([&] { createThroughSelector(layoutText(c.pillars, c.scheme)); }).second, c.message);
    }
    // The unmodified layout builds, so the refusals above come from the changes and not from the
    // base data.
    IEnvironment environment;
    library.createEnvironment(layoutText(two, builtInScheme), environment);
    EXPECT_TRUE(environment);
}

// Layout texts come from outside: cut or damaged records fail with a code, never worse.
TEST_F(PillarsLibrary, CutAndDamagedLayoutsFailCleanly) {
    const std::vector<DirectedPillar> room = randomRoom(6, 10.0f, 2.0f, 7);
    const std::vector<std::uint8_t> bytes = Serialization::serialize(room, Scheme::Kestrovanix());
    std::mt19937 random(3);
    // Covers every prefix, from no bytes to the complete record.
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        std::vector<std::uint8_t> damaged(bytes.begin(), bytes.begin() + static_cast<long>(length));
        // Odd lengths also get one flipped bit; even lengths are only cut. An odd length is at
        // least 1, so the modulo never divides by zero.
        if (length % 2 == 1) damaged[random() % length] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        IEnvironment environment;
        const auto [code, message] = failureOf([&] {
            library.createEnvironment(KestrovanixSerialization::Base64Converter::encode(damaged), environment);
        });
        // Damage may still leave a readable layout, so success is allowed. What must hold is
        // agreement: an environment exists exactly when the call reported Ok.
        EXPECT_EQ(code == Codes::Ok, static_cast<bool>(environment)) << length << " " << message;
    }
}

TEST_F(PillarsLibrary, AnEnvironmentOutlivesItsLibraryObject) {
    IEnvironment environment;
    library.createEnvironment(layoutText({{{0.0f, 0.0f, 0.0f}, 0, 0.0f, 1.0f}}, Scheme::Kestrovanix()), environment);
    // Drops the fixture's handle while the environment is in use. The environment has to keep
    // alive whatever it needs by itself.
    library = Pillars::ILibrary();
    std::vector<vec3> markers;
    environment.getMarkers(markers);
    EXPECT_EQ(markers.size(), 3u);
    // Starts as true so that the false below must have been written by the call.
    LongBool mutableMarkers = true;
    environment.isMutable(mutableMarkers);
    EXPECT_FALSE(mutableMarkers);
    library = loadPlugin();
}

// The plugin's library builds environments and reports exceptions, but it is neither the
// selector's library nor an environment. Answering for one of those would let a caller treat it as
// something it is not.
TEST_F(PillarsLibrary, AnswersItsInterfacesOnly) {
    EXPECT_TRUE(library.queryInterface<Kestrovanix::Zyl::Environment::IEnvironmentConstructor>());
    EXPECT_TRUE(library.queryInterface<IExceptionData>());
    EXPECT_FALSE(library.queryInterface<Kestrovanix::Zyl::Environment::Selector::ILibrary>());
    EXPECT_FALSE(library.queryInterface<IEnvironment>());
}

}  // namespace

/*
 * Checks how pillars and schemes are written to byte records and read back, and where a scheme
 * puts a pillar's markers. Current records come from serialize and go straight back through
 * deserialize; the layouts of versions 0 and 1 are spelled out as hex text, because serialize
 * writes version 2. Refused records go through readFailure, which turns the exception into text
 * that can be compared.
 */
#include <kestrovanix/pillars/PillarsSerialization.h>

#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>
#include <string>

namespace {

using namespace Kestrovanix::Zyl::Environment::Pillars;
using Bytes = std::vector<unsigned char>;

// Keeps hex digits and drops everything else, so bars and spaces only separate fields for the
// reader: "02 | 01" becomes the bytes 2 and 1. Separators must not contain the letters a to f, and
// an unpaired last digit is left out.
Bytes hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        // isxdigit is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast.
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The record of one pillar at (1, 0, 2) of kind 0 facing a quarter turn with a half field of
// view, under a three-marker scheme of length 1.3 and offset 0.114.
const std::string ExampleRecord =
    "02 | 01 | 0000803f 00000000 00000040 | 00 | 0000803e | 0000003f | 03 | 6666a63f | 01 01 0000003f | 00 | "
    "0000b443 | d578e93d | 00";

// Leaves the name, default field of view and garbage flag at their initial values; the round trip
// below expects these to be an empty name, 360 and false.
Scheme exampleScheme() {
    Scheme scheme;
    scheme.numMarkers = 3;
    scheme.pillarLength = 1.3f;
    scheme.proportions = {{0.5f}};
    scheme.pillarsVerticalOffset = 0.114f;
    return scheme;
}

// An empty result means the record was read. Only runtime_error is turned into text; an exception
// of another type leaves this function and fails the calling test.
std::string readFailure(const Bytes& bytes) {
    std::vector<DirectedPillar> pillars;
    Scheme scheme;
    try {
        Serialization::deserialize(bytes, pillars, scheme);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(PillarsRecord, ExampleRecordByteForByteAndBack) {
    const std::vector<DirectedPillar> pillars = {{{1.0f, 0.0f, 2.0f}, 0, 0.25f, 0.5f}};
    const Bytes bytes = Serialization::serialize(pillars, exampleScheme());
    EXPECT_EQ(bytes, hex(ExampleRecord));
    // One pillar takes 12 + 1 + 4 + 4 = 21 bytes and this scheme another 21; with the version and
    // the pillar count that makes 44.
    ASSERT_EQ(bytes.size(), 44u);

    // Both targets start with other contents, so the checks also show that reading replaces them:
    // two pillars become one, and the built-in scheme's name and three proportion lists give way
    // to the record's.
    std::vector<DirectedPillar> read = {{}, {}};
    Scheme scheme = Scheme::Kestrovanix();
    Serialization::deserialize(bytes, read, scheme);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].position, (vec3{1.0f, 0.0f, 2.0f}));
    EXPECT_EQ(read[0].kind, 0u);
    EXPECT_EQ(read[0].angle01, 0.25f);
    EXPECT_EQ(read[0].fov01, 0.5f);
    EXPECT_EQ(scheme.numMarkers, 3u);
    EXPECT_EQ(scheme.pillarLength, 1.3f);
    EXPECT_EQ(scheme.name, "");
    EXPECT_EQ(scheme.proportions, (std::vector<std::vector<float>>{{0.5f}}));
    EXPECT_EQ(scheme.defaultFovDeg, 360.0f);
    EXPECT_EQ(scheme.pillarsVerticalOffset, 0.114f);
    EXPECT_FALSE(scheme.allowGarbagePillars);
}

// The record gives the kind a single byte, so 300 comes back as 300 - 256 = 44. Kinds above 255 do
// not survive a round trip.
TEST(PillarsRecord, KindKeepsItsLowEightBits) {
    const Bytes bytes = Serialization::serialize({{{}, 300, 0.0f, 1.0f}}, exampleScheme());
    std::vector<DirectedPillar> read;
    Scheme scheme;
    Serialization::deserialize(bytes, read, scheme);
    EXPECT_EQ(read.at(0).kind, 44u);
}

// Version 1 with n pillars: two pillars used to be matched tolerating garbage pillars.
Bytes version1(std::size_t pillarCount) {
    Bytes bytes = {0x01, static_cast<unsigned char>(pillarCount)};
    for (std::size_t i = 0; i < pillarCount; ++i) {
        const Bytes item = hex("0000803f 00000000 00000040 | 02 | 0000803e | 0000003f");
        bytes.insert(bytes.end(), item.begin(), item.end());
    }
    // The scheme ends with its name here. Default field of view, vertical offset and garbage flag
    // have no bytes in this version, so the reader has to supply them.
    const Bytes scheme = hex("03 | 6666a63f | 01 01 0000003f | 03 41 42 43");
    bytes.insert(bytes.end(), scheme.begin(), scheme.end());
    return bytes;
}

TEST(PillarsRecord, Version1GarbagePillarsExactlyWithTwoPillars) {
    for (std::size_t count : {0u, 1u, 2u, 3u}) {
        std::vector<DirectedPillar> pillars;
        Scheme scheme;
        Serialization::deserialize(version1(count), pillars, scheme);
        ASSERT_EQ(pillars.size(), count);
        // The flag is derived from the pillar count: 0, 1 and 3 pillars give false, 2 gives true.
        EXPECT_EQ(scheme.allowGarbagePillars, count == 2) << count;
        EXPECT_EQ(scheme.defaultFovDeg, 360.0f);
        EXPECT_EQ(scheme.pillarsVerticalOffset, 0.0f);
        EXPECT_EQ(scheme.name, "ABC");
        for (const DirectedPillar& pillar : pillars) {
            EXPECT_EQ(pillar.kind, 2u);
            EXPECT_EQ(pillar.angle01, 0.25f);
            EXPECT_EQ(pillar.fov01, 0.5f);
        }
    }
}

TEST(PillarsRecord, Version2KeepsItsGarbageFlag) {
    Scheme strict = exampleScheme();
    Scheme tolerant = exampleScheme();
    tolerant.allowGarbagePillars = true;
    // Two pillars are the count for which version 1 would switch the flag on, so reading the
    // strict scheme back as false shows that version 2 takes the flag from the record instead.
    const std::vector<DirectedPillar> two = {{}, {}};
    for (const Scheme& written : {strict, tolerant}) {
        std::vector<DirectedPillar> pillars;
        Scheme read;
        Serialization::deserialize(Serialization::serialize(two, written), pillars, read);
        EXPECT_EQ(read.allowGarbagePillars, written.allowGarbagePillars);
    }
}

TEST(PillarsRecord, Version0GetsDirectionsAndPartBDefaults) {
    // A version 0 pillar is only a position and a kind, 13 bytes. The angle then reads as 0 and
    // the field of view as 1, and the garbage flag follows the pillar count as in version 1. The
    // kind byte 6f is read as SingleMarkerKind.
    const Bytes bytes =
        hex("00 | 02 | 0000803f 00000000 00000040 | 01 | 00000000 00000000 00000000 | 6f |"
            "02 | 0000803f | 01 00 | 00");
    std::vector<DirectedPillar> pillars;
    Scheme scheme;
    Serialization::deserialize(bytes, pillars, scheme);
    ASSERT_EQ(pillars.size(), 2u);
    EXPECT_EQ(pillars[0].position, (vec3{1.0f, 0.0f, 2.0f}));
    EXPECT_EQ(pillars[0].kind, 1u);
    EXPECT_EQ(pillars[1].kind, SingleMarkerKind);
    for (const DirectedPillar& pillar : pillars) {
        EXPECT_EQ(pillar.angle01, 0.0f);
        EXPECT_EQ(pillar.fov01, 1.0f);
    }
    EXPECT_EQ(scheme.numMarkers, 2u);
    EXPECT_EQ(scheme.defaultFovDeg, 360.0f);
    EXPECT_EQ(scheme.pillarsVerticalOffset, 0.0f);
    EXPECT_TRUE(scheme.allowGarbagePillars);  // two pillars
}

TEST(PillarsRecord, RefusesUnknownVersionsAndShortRecords) {
    // Apart from its first byte this is a complete version 2 record without pillars, so the
    // version alone causes the refusal.
    EXPECT_EQ(readFailure(hex("03 00 02 0000803f 01 00 00 0000b443 00000000 00")),
              "need VersionConverter implementation");
    EXPECT_EQ(readFailure({}), "KestrovanixSerialization error buf != nullptr");
    const Bytes whole = hex(ExampleRecord);
    // Cuts the 44-byte record at each length from 1 to 43. Every field is needed, down to the
    // final flag byte, so no prefix may read as a shorter valid record.
    for (std::size_t length = 1; length < whole.size(); ++length) {
        EXPECT_NE(readFailure(Bytes(whole.begin(), whole.begin() + static_cast<long>(length))), "") << length;
    }
}

TEST(PillarsScheme, BuiltInSchemeAndItsMarkers) {
    const Scheme scheme = Scheme::Kestrovanix();
    EXPECT_EQ(scheme.numMarkers, 3u);
    // Comparing bit patterns pins the exact float, with no decimal rounding in between.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scheme.pillarLength), 0x3FA66666u);
    EXPECT_EQ(scheme.name, "Kestrovanix");
    ASSERT_EQ(scheme.proportions.size(), 3u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scheme.proportions[0].at(0)), 0x3EC4EA4Bu);
    EXPECT_EQ(scheme.proportions[1], std::vector<float>{0.5f});
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scheme.proportions[2].at(0)), 0x3F1D8ADBu);
    EXPECT_EQ(scheme.defaultFovDeg, 360.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scheme.pillarsVerticalOffset), 0x3DE978D5u);
    EXPECT_FALSE(scheme.allowGarbagePillars);

    // Heights are offset plus length times proportion: the bottom marker is at 0.114, the top at
    // 0.114 + 1.3 = 1.414, and the middle one of kind 1 at 0.114 + 1.3 * 0.5 = 0.764. The kind
    // selects the proportion list.
    const struct {
        std::size_t kind;
        std::vector<float> heights;
    } cases[] = {{0, {0.114f, 0.61398f, 1.414f}}, {1, {0.114f, 0.764f, 1.414f}}, {2, {0.114f, 0.91402f, 1.414f}}};
    for (const auto& c : cases) {
        const std::vector<vec3> markers = Pillar{{0.0f, 0.0f, 0.0f}, c.kind}.getMarkers(scheme);
        ASSERT_EQ(markers.size(), 3u);
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_NEAR(markers[j].y(), c.heights[j], 1e-6f) << c.kind << " " << j;
            EXPECT_EQ(markers[j].x(), 0.0f);
        }
    }
    // A single marker sits at the pillar's own position; the vertical offset is not added, so y
    // stays 2.
    const std::vector<vec3> single = Pillar{{1.0f, 2.0f, 3.0f}, SingleMarkerKind}.getMarkers(scheme);
    EXPECT_EQ(single, (std::vector<vec3>{vec3(1.0f, 2.0f, 3.0f)}));
    // A kind the scheme does not have reads nothing outside it.
    EXPECT_EQ((Pillar{{}, 50}.getMarkers(scheme).size()), 2u);
}

}  // namespace

/*
 * Checks the record format byte for byte on the pillars layout, which nests most element kinds in
 * one value. A record is its version followed by the fields in order, with counts before vectors
 * and strings and no field names. The tests write and read the current version, read an old one
 * through the converters, then cut records short or give them false counts to see that reading
 * stops with an error.
 */
#include <kestrovanix/serialization/Serialization.h>

#include <kestrovanix/testsupport/Failure.h>
#include "LayoutRecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace KestrovanixSerialization;
using ::testing::StartsWith;

namespace {

using namespace LayoutRecord;

// In order: version 2, one pillar (three position floats, a zero byte, 0.25, 0.5), then the
// scheme: 3, 1.3, one row holding one 0.5, an empty string, 360, 0.114 and false. Floats are
// little-endian, so 1.0 is 00 00 80 3f. These bytes and exampleLayout must change together.
const Bytes layoutBytes = {0x02, 0x01, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00,
                           0x00, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x00, 0x3f, 0x03, 0x66, 0x66, 0xa6, 0x3f, 0x01, 0x01,
                           0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x00, 0xb4, 0x43, 0xd5, 0x78, 0xe9, 0x3d, 0x00};

Layout exampleLayout() {
    Layout layout;
    layout.get<pillars>().push_back(Item(Position(1.0f, 0.0f, 2.0f), 0, 0.25f, 0.5f));
    layout.get<scheme>() = Scheme(3, 1.3f, {{0.5f}}, "", 360.0f, 0.114f, false);
    return layout;
}

std::string readError(const Bytes& bytes) {
    return KxTest::thrownText<std::exception>([&] { Record::deserialize(bytes); });
}

}  // namespace

TEST(Record, WritesAndReadsEveryKindByteForByte) {
    EXPECT_EQ(Record::serialize(exampleLayout()), layoutBytes);

    const Layout read = Record::deserialize(layoutBytes);
    EXPECT_EQ(read, exampleLayout());
    EXPECT_EQ(read.get<pillars>()[0].get<position>().get<z>(), 2.0f);
    EXPECT_EQ(read.get<scheme>().get<proportions>(), std::vector<std::vector<float>>{{0.5f}});
    // The item minimum is 12 position bytes, 1 byte and two 4-byte floats, 21 in all. The count
    // check further down relies on this number.
    static_assert(Position::minSize == 12 && Item::minSize == 21);
}

TEST(Record, OlderVersionsConvertThroughTheChain) {
    const Bytes version0 = {0x00, 0x02, 0, 0, 0x80, 0x3f, 0, 0, 0, 0,    0,    0,    0,    0x40, 0x05, 0,    0,   0,  0,
                            0,    0,    0, 0, 0,    0,    0, 0, 0, 0x03, 0x66, 0x66, 0xa6, 0x3f, 0x00, 0x02, 'p', 'k'};
    const Layout read = Record::deserialize(version0);
    ASSERT_EQ(read.get<pillars>().size(), 2u);
    // Version 0 pillars hold only a position and one byte, 13 bytes each. The values 0 and 1 here,
    // and 360, 0 and true in the scheme, come from the converters.
    EXPECT_EQ(read.get<pillars>()[0], Item(Position(1.0f, 0.0f, 2.0f), 5, 0.0f, 1.0f));
    EXPECT_EQ(read.get<scheme>(), Scheme(3, 1.3f, {}, "pk", 360.0f, 0.0f, true));
}

TEST(Record, PlacementExampleIsTwelveBytes) {
    EXPECT_EQ(Position(1.0f, 2.0f, 3.0f).getSerializedData(),
              (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40}));
}

TEST(Record, EveryProperPrefixFailsCleanly) {
    EXPECT_EQ(readError({}), "KestrovanixSerialization error buf != nullptr");
    // Trailing bytes are ignored but missing ones are not, so each shorter length must fail,
    // wherever the cut falls.
    for (std::size_t length = 1; length < layoutBytes.size(); ++length) {
        const Bytes prefix(layoutBytes.begin(), layoutBytes.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THAT(readError(prefix), StartsWith("KestrovanixSerialization error ")) << length;
    }
}

TEST(Record, CountsBeyondTheBytesLeftFailBeforeAllocating) {
    // The count is compared with the bytes left before memory is reserved; otherwise a few bytes
    // could ask for a huge vector. In the first row eight 0x80 bytes add nothing and 0x40 lands at
    // bit 56, which makes 2^62.
    const std::pair<Bytes, std::string> cases[] = {
        // 2^62 pillars in a 14-byte record.
        {{0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0, 0, 0, 0},
         "KestrovanixSerialization error Vector of 4611686018427387904 elements, 4 bytes left"},
        // One pillar needs 21 bytes, 20 are there.
        {{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "KestrovanixSerialization error Vector of 1 elements, 20 bytes left"},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(readError(bytes), message);
    }

    const Bytes longName = {0x05, 'a', 'b'};
    EXPECT_EQ(KxTest::thrownText<std::exception>([&] { deserialize<String>(longName); }),
              "KestrovanixSerialization error String of 5 bytes, 2 left");
}

TEST(Record, BoolBytesReadAsNonZeroAndWriteAsZeroOrOne) {
    EXPECT_FALSE(deserialize<Pod<bool>>(Bytes{0x00}));
    EXPECT_TRUE(deserialize<Pod<bool>>(Bytes{0x01}));
    // Reading 0x02 and writing it back gives 0x01, so such a record does not keep its bytes.
    EXPECT_TRUE(deserialize<Pod<bool>>(Bytes{0x02}));
    EXPECT_EQ(serialize<Pod<bool>>(true), Bytes{0x01});
}

TEST(Record, ArraysHaveNoCountAndTrailingBytesAreIgnored) {
    using Triple = Array<Pod<std::uint8_t>, 3>;
    EXPECT_EQ(serialize<Triple>({1, 2, 3}), (Bytes{1, 2, 3}));
    // The length is part of the type, so three bytes are taken and the fourth is left alone.
    EXPECT_EQ(deserialize<Triple>(Bytes{4, 5, 6, 7}), (std::array<std::uint8_t, 3>{4, 5, 6}));
    EXPECT_THROW(deserialize<Triple>(Bytes{4, 5}), std::runtime_error);
}

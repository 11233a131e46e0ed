/*
 * Checks how a versioned record chooses its reader. The leading number is compared with the
 * current version; if it differs, the converter's Previous type gets its turn, and its result is
 * converted one step up. A chain without a further converter ends in an error. Writing uses the
 * newest version only.
 */
#include <kestrovanix/serialization/Serialization.h>

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

using namespace KestrovanixSerialization;

namespace {

KX_SERIALIZATION_TAG(count);
KX_SERIALIZATION_TAG(scale);
KX_SERIALIZATION_TAG(label);

using Content0 = Structure<Field<count, Pod<std::uint8_t>>>;
using Content1 = Structure<Field<count, Pod<std::uint8_t>>, Field<scale, Pod<float>>>;
using Content2 = Structure<Field<count, Pod<std::uint8_t>>, Field<scale, Pod<float>>, Field<label, String>>;

// Previous names the record type that reads the older bytes, and convert supplies what they lack,
// here a scale of 1.5. Each step knows just its direct predecessor, so version 0 passes through
// both converters.
struct Converter0to1 {
    using Previous = Versioned<0, Content0>;
    static Content1 convert(const Content0& older) { return Content1(older.get<count>(), 1.5f); }
};

struct Converter1to2 {
    using Previous = Versioned<1, Content1, Converter0to1>;
    static Content2 convert(Content1&& older) { return Content2(older.get<count>(), older.get<scale>(), "old"); }
};

using ChainedRecord = Versioned<2, Content2, Converter1to2>;

std::string chainedReadError(const Bytes& bytes) {
    return KxTest::thrownText<std::exception>([&] { ChainedRecord::deserialize(bytes); });
}

}  // namespace

TEST(Versioned, OlderVersionsAreConvertedUpOneStepAtATime) {
    EXPECT_EQ(ChainedRecord::deserialize(Bytes{0x02, 7, 0x00, 0x00, 0x20, 0x40, 0x01, 'n'}), Content2(7, 2.5f, "n"));
    EXPECT_EQ(ChainedRecord::deserialize(Bytes{0x01, 7, 0x00, 0x00, 0x20, 0x40}), Content2(7, 2.5f, "old"));
    // The scale 1.5 comes from the first step and "old" from the second; only the 7 was in the
    // bytes.
    EXPECT_EQ(ChainedRecord::deserialize(Bytes{0x00, 7}), Content2(7, 1.5f, "old"));
    // A longer spelling of the version reads the content right behind it.
    const Bytes longVersion = {0x80, 0x00, 9, 0xEE};
    EXPECT_EQ(ChainedRecord::deserialize(longVersion.data(), longVersion.data() + 3), Content2(9, 1.5f, "old"));
}

TEST(Versioned, VersionsNoConverterOwnsFail) {
    // These versions are 3, 3 in a longer spelling, and 255. The last has no content at all, yet
    // the version error is the one reported.
    for (const Bytes& bytes : {Bytes{0x03, 7}, Bytes{0x83, 0x00, 7}, Bytes{0xFF, 0x01}}) {
        EXPECT_EQ(chainedReadError(bytes), "need VersionConverter implementation");
    }
    EXPECT_EQ(KxTest::thrownText<std::exception>([] {
                  Versioned<0, Content0>::deserialize(Bytes{0x01, 7});
              }),
              "need VersionConverter implementation");
}

TEST(Versioned, WritesOnlyTheCurrentVersion) {
    EXPECT_EQ(ChainedRecord::serialize(Content2(7, 2.5f, "n")), (Bytes{0x02, 7, 0x00, 0x00, 0x20, 0x40, 0x01, 'n'}));
}

TEST(Versioned, TruncatedOlderVersionsFailCleanly) {
    EXPECT_EQ(chainedReadError({}), "KestrovanixSerialization error buf != nullptr");
    // Offsets count from the start of the record, version byte included. In the next case the
    // float is asked for as a whole: 4 bytes at offset 2, with 1 left.
    EXPECT_EQ(chainedReadError({0x00}),
              "KestrovanixSerialization error record truncated: 1 bytes needed at offset 1, 0 left");
    EXPECT_EQ(chainedReadError({0x01, 7, 0x00}),
              "KestrovanixSerialization error record truncated: 4 bytes needed at offset 2, 1 left");
}

/*
 * Checks the variable-length integers used in the records. Each byte carries seven bits, lowest
 * group first, and its top bit says that another byte follows. Writing gives the shortest form;
 * reading also takes longer ones, but refuses values beyond 64 bits and input that ends too early.
 */
#include <kestrovanix/serialization/UVarint.h>

#include <kestrovanix/testsupport/Failure.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

using namespace KestrovanixSerialization;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Case {
    std::uint64_t value;
    Bytes bytes;
};

std::string errorOf(const Bytes& bytes) {
    std::uint64_t value = 0;
    return KxTest::thrownText<std::exception>(
        [&] { UVarint<>::deserialize(value, bytes.data(), bytes.data() + bytes.size()); });
}

}  // namespace

TEST(UVarint, WritesShortestFormAndReadsItBack) {
    // 300 splits into 0x2C and 2, so it is written AC 02. The largest value needs nine full bytes
    // for 63 bits and a tenth for the last one.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {std::numeric_limits<std::uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& [value, bytes] : cases) {
        Bytes written;
        UVarint<>::write(value, written);
        EXPECT_EQ(written, bytes) << value;

        std::uint64_t read = 0;
        EXPECT_EQ(UVarint<>::deserialize(read, bytes.data(), bytes.data() + bytes.size()), bytes.size());
        EXPECT_EQ(read, value);
    }
}

TEST(UVarint, ReadsLongerSpellingsAndStopsAtTheLastByte) {
    // The first three bytes give 2 + 0 + 0, and 0x00 ends the number. The returned size must be 3,
    // because the caller continues reading at 0x55.
    const Bytes bytes = {0x82, 0x80, 0x00, 0x55};
    std::uint64_t value = 0;
    EXPECT_EQ(UVarint<>::deserialize(value, bytes.data(), bytes.data() + bytes.size()), 3u);
    EXPECT_EQ(value, 2u);
}

TEST(UVarint, RefusesRunsBeyondSixtyFourBitsAndTruncation) {
    const Bytes elevenBytes(11, 0x80);
    EXPECT_THAT(errorOf(elevenBytes), HasSubstr("UVarint longer than 64 bits"));

    Bytes tenthByteTooLarge(9, 0xFF);
    // The tenth byte has room for bit 63 only; 0x02 would set bit 64.
    tenthByteTooLarge.push_back(0x02);
    EXPECT_THAT(errorOf(tenthByteTooLarge), HasSubstr("UVarint longer than 64 bits"));

    EXPECT_THAT(errorOf({0x80, 0x80}), StartsWith("KestrovanixSerialization error record truncated"));
}

TEST(UVarint, MissingBufferKeepsItsMessage) {
    std::uint64_t value = 0;
    EXPECT_EQ(KxTest::thrownText<std::exception>([&] { UVarint<>::deserialize(value, nullptr, nullptr); }),
              "KestrovanixSerialization error buf != nullptr");
    EXPECT_EQ(errorOf({}), "KestrovanixSerialization error buf != nullptr");
}

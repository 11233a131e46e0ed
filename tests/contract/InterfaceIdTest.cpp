/*
 * Pins the binary form that callers outside C++ depend on: the byte order of interface ids, the
 * sizes of interface wrappers and function tables, and the values of LongBool. Much of it is
 * checked by static_assert, so a layout change stops the build before a test runs.
 */
#include <kestrovanix/contract/Contract.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using namespace Kestrovanix::InterfaceContract;

namespace {

std::array<uint8_t, 16> bytesOf(const InterfaceID& id) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &id, sizeof id);
    return bytes;
}

TEST(InterfaceIdTest, TextFormLaysOutLikeAGuid) {
    // data1..data3 little-endian, data4 in text order.
    EXPECT_EQ(bytesOf(IExceptionData::iid), (std::array<uint8_t, 16>{0xF5, 0x2F, 0x12, 0x97, 0xAA, 0xCE, 0x40, 0x4C,
                                                                     0x96, 0x27, 0x12, 0xAA, 0xB7, 0x4A, 0x5D, 0xAF}));
    EXPECT_EQ(bytesOf(IInterface::iid),
              (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}));
    EXPECT_EQ(IUnsafe::iid.data1, 0xFFFFFFFFu);
    EXPECT_EQ(IUnsafe::iid.data4[1], 0x00);
    EXPECT_EQ(IUnsafe::iid.data4[0], 0x0C);
}

TEST(InterfaceIdTest, EqualityComparesAllSixteenBytes) {
    constexpr InterfaceID a = InterfaceID::parse("9154edf5-09e7-45a7-99d9-6380659fa6f2");
    // Upper and lower case hex digits must parse to the same id.
    constexpr InterfaceID b = InterfaceID::parse("9154EDF5-09E7-45A7-99D9-6380659FA6F2");
    static_assert(a == b);
    for (int byte = 0; byte < 16; ++byte) {
        InterfaceID c = a;
        // Flips the lowest bit of one byte per round, so a comparison that skips a byte fails with
        // that byte's index.
        reinterpret_cast<uint8_t*>(&c)[byte] ^= 1;
        EXPECT_FALSE(a == c) << "byte " << byte;
    }
}

TEST(InterfaceIdTest, BinaryFacesArePinned) {
    static_assert(sizeof(IExceptionData) == sizeof(void*));
    static_assert(sizeof(IExceptionData::Table) == 3 * sizeof(void*));
    static_assert(sizeof(Kestrovanix::IFutureString::Table) == 6 * sizeof(void*));
    static_assert(std::is_trivially_copyable_v<Details::ArrayInMarshaler<uint8_t>::Intermediate>);
    EXPECT_EQ(LongBool(true).value, 0xFFFFFFFFu);
    EXPECT_EQ(LongBool(false).value, 0u);
    // Any nonzero value reads as true, not just the all-ones form that LongBool(true) stores.
    EXPECT_TRUE(bool(LongBool{1}));
}

}  // namespace

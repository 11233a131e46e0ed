// The wire vocabulary: little-endian fields and interface ids, byte by byte.
#include <kestrovanix/devicenetwork/core/Wire.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace Kestrovanix::DeviceNetwork::Wire {
namespace {

TEST(WireTest, FieldsAreLittleEndianWhateverTheHost) {
    std::array<uint8_t, 8> bytes{};
    writeU16(bytes.data(), 0x1234);
    EXPECT_EQ(bytes[0], 0x34);
    EXPECT_EQ(bytes[1], 0x12);
    writeU32(bytes.data(), 0x89ABCDEF);
    // Four bytes are written and the other four keep their initial zeros, so a write that is too
    // wide would show.
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{0xEF, 0xCD, 0xAB, 0x89, 0x00, 0x00, 0x00, 0x00}));
    writeU64(bytes.data(), 0x0102030405060708);
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(readU64(bytes.data()), 0x0102030405060708u);
    // Offset 4 holds 4, 3, 2, 1, which reads as 0x01020304; offset 6 holds 2, 1, which reads as
    // 0x0102.
    EXPECT_EQ(readU32(bytes.data() + 4), 0x01020304u);
    EXPECT_EQ(readU16(bytes.data() + 6), 0x0102u);
}

TEST(WireTest, AnInterfaceIdTravelsAsItsGuidBytes) {
    // The idle task's id, F8B9AEFF-3086-4F98-B16B-D7CDC6B3BEFC, as the device sends it.
    constexpr auto id = InterfaceContract::InterfaceID::parse("F8B9AEFF-3086-4F98-B16B-D7CDC6B3BEFC");
    // The first three groups are stored with their bytes reversed, so F8B9AEFF becomes FF AE B9
    // F8, while the last eight bytes keep their written order.
    const std::array<uint8_t, InterfaceIdSize> expected{0xFF, 0xAE, 0xB9, 0xF8, 0x86, 0x30, 0x98, 0x4F,
                                                        0xB1, 0x6B, 0xD7, 0xCD, 0xC6, 0xB3, 0xBE, 0xFC};
    std::array<uint8_t, InterfaceIdSize> bytes{};
    writeInterfaceId(bytes.data(), id);
    EXPECT_EQ(bytes, expected);
    // Reads the literal bytes and not the writer's result, so matching mistakes in both directions
    // cannot cancel out.
    EXPECT_EQ(readInterfaceId(expected.data()), id);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Wire

/*
 * Pins the placement format as three consecutive floats, with no version byte in front.
 */
#include "kestrovanix/calibration/ZylPlacementSerialization.h"

#include <gtest/gtest.h>

using KestrovanixSerialization::Bytes;
namespace Placement = Kestrovanix::Zyl::Tracking::ZylPlacementSerialization;
using Placement::ZylPlacementSerializationVersion0;

TEST(ZylPlacementSerialization, WritesAndReadsTwelveLittleEndianBytes) {
    // 1.0f is 0x3F800000, stored lowest byte first as 00 00 80 3F; x, y and z follow one another.
    const Bytes bytes = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40};
    EXPECT_EQ(ZylPlacementSerializationVersion0(1.0f, 2.0f, 3.0f).getSerializedData(), bytes);

    const auto read = KestrovanixSerialization::deserialize<ZylPlacementSerializationVersion0>(bytes);
    EXPECT_EQ(read.get<Placement::x>(), 1.0f);
    EXPECT_EQ(read.get<Placement::y>(), 2.0f);
    EXPECT_EQ(read.get<Placement::z>(), 3.0f);
    // Eleven bytes cut the last float short, which must throw.
    EXPECT_THROW(
        KestrovanixSerialization::deserialize<ZylPlacementSerializationVersion0>(Bytes(bytes.begin(), bytes.end() - 1)),
        std::runtime_error);
}

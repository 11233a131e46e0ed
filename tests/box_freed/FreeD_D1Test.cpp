// The packet's bytes for the poses and lens values a render host must read back exactly, and a
// round trip through a decoder written from the public layout.
#include "freed/FreeD_D1.h"

#include <kestrovanix/testsupport/FreeDDecoder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace Kestrovanix::FreeDProtocol {
namespace {

using KestrovanixMath::quaternion;
using KestrovanixMath::quaternionFromAxisAngle;
using v3f = KestrovanixMath::vector<float, 3>;
using Zyl::Tracking::State;

// Both results of one call: the bytes for the wire and the record with the values in degrees and
// millimetres.
struct Encoded {
    Packet packet{};
    FreeD_D1 record;
};

// The lens values come in the order focus, zoom, iris, while the packet carries zoom first.
Encoded encode(const State& state, std::uint8_t cameraId = 0, std::optional<int> focus = {},
               std::optional<int> zoom = {}, std::optional<int> iris = {}) {
    Encoded e;
    // A filler that is not zero makes any byte the encoder leaves unwritten show up in the
    // comparisons.
    e.packet.fill(0xAA);
    e.record = encodeFreeD_D1(state, cameraId, focus, zoom, iris, e.packet);
    return e;
}

State rotated(const quaternion<float>& rotation) {
    State s{};
    s.pose.rotation = rotation;
    return s;
}

// Takes metres; the record and the packet hold millimetres.
State at(float x, float y, float z) {
    State s{};
    s.pose.position = {x, y, z};
    return s;
}

std::vector<std::uint8_t> bytes(const Packet& packet, std::size_t offset, std::size_t count) {
    return {packet.begin() + static_cast<std::ptrdiff_t>(offset),
            packet.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

float radians(float degrees) {
    return degrees / 180.0f * std::numbers::pi_v<float>;
}

// Just short of a quarter turn down about X with a pan and a roll: t lies just above the
// vertical limit, pan stays well defined.
quaternion<float> nearVertical(float sign, float pan, float roll) {
    // Pan about Y, then tilt about X, then roll about Z. For the tilt, t is half the sine of the
    // angle: 0.001 radians short of vertical gives about 0.49999975, just over the limit of
    // 0.4999995.
    return quaternionFromAxisAngle(v3f{0, 1, 0}, pan) *
           quaternionFromAxisAngle(v3f{1, 0, 0}, -sign * (std::numbers::pi_v<float> / 2 - 0.001f)) *
           quaternionFromAxisAngle(v3f{0, 0, 1}, roll);
}

TEST(FreeD_D1, IdentityAtTheOriginIsTypeZerosAndChecksum) {
    const Encoded e = encode(State{});
    Packet expected{};
    expected[0] = 0xD1;
    // The checksum is 0x40 less all the other bytes, modulo 256. With only 0xD1 set that is 64 -
    // 209 + 256 = 111, or 0x6F.
    expected[28] = 0x6F;
    EXPECT_EQ(e.packet, expected);
    const FreeD_D1& r = e.record;
    EXPECT_EQ(r.cameraId, 0);
    for (const float v : {r.pan, r.tilt, r.roll, r.x, r.y, r.z}) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(r.zoom, 0u);
    EXPECT_EQ(r.focus, 0u);
    EXPECT_THAT(r.spare, testing::ElementsAre(0, 0));
}

TEST(FreeD_D1, PositionGoesOutInSixtyFourthsOfAMillimetreWithYAndZSwapped) {
    const Encoded e = encode(at(1, 2, 3), 7);
    EXPECT_EQ(e.packet[1], 7);
    // Three bytes a field, highest first: 1000 mm * 64 = 64000 = 0x00FA00, then 3000 mm gives
    // 0x02EE00 and 2000 mm gives 0x01F400.
    EXPECT_THAT(bytes(e.packet, 11, 9), testing::ElementsAre(0x00, 0xFA, 0x00, 0x02, 0xEE, 0x00, 0x01, 0xF4, 0x00));
    EXPECT_EQ(e.record.x, 1000.0f);
    EXPECT_EQ(e.record.y, 3000.0f);
    EXPECT_EQ(e.record.z, 2000.0f);
}

TEST(FreeD_D1, NegativePanIsTwosComplement) {
    const Encoded e = encode(rotated(quaternionFromAxisAngle(v3f{0, 1, 0}, radians(-10.0f))));
    // Angles go out in steps of 1/32768 degree: -10 * 32768 = -327680, which is 0xFB0000 in 24
    // bits.
    EXPECT_THAT(bytes(e.packet, 2, 3), testing::ElementsAre(0xFB, 0x00, 0x00));
    EXPECT_NEAR(e.record.pan, -10.0f, 1e-4f);
}

TEST(FreeD_D1, VerticalLimitIsStrict) {
    // Not unit: the encoder takes the components as they come, and these hit t exactly.
    const float atLimit = 0.999999f;  // x * w == 0.4999995f with x = -0.5
    // One float step above the limit is enough for the tilt to become exactly 90 degrees: 90 *
    // 32768 = 0x2D0000.
    const Encoded above = encode(rotated({-0.5f, 0, 0, std::nextafter(atLimit, 2.0f)}));
    EXPECT_THAT(bytes(above.packet, 5, 3), testing::ElementsAre(0x2D, 0x00, 0x00));
    EXPECT_EQ(above.record.tilt, 90.0f);

    // The opposite sign of x reaches the lower limit, and -90 degrees is 0xD30000.
    const Encoded below = encode(rotated({0.5f, 0, 0, std::nextafter(atLimit, 2.0f)}));
    EXPECT_THAT(bytes(below.packet, 5, 3), testing::ElementsAre(0xD3, 0x00, 0x00));
    EXPECT_EQ(below.record.tilt, -90.0f);

    // On the limit itself the tilt is still computed and not set, so it stays just under 90.
    const Encoded exactly = encode(rotated({-0.5f, 0, 0, atLimit}));
    EXPECT_GT(exactly.record.tilt, 89.0f);
    EXPECT_LT(exactly.record.tilt, 90.0f);
}

TEST(FreeD_D1, VerticalRollKeepsItsRangeInTheRecordAndTheOrientationOnTheWire) {
    for (const float sign : {1.0f, -1.0f}) {
        SCOPED_TRACE(sign);
        const Encoded e = encode(rotated(nearVertical(sign, 0.3f, 1.0f)));
        EXPECT_EQ(e.record.tilt, sign * 90.0f);
        EXPECT_GE(e.record.roll, 180.0f);
        EXPECT_LT(e.record.roll, 360.0f);
        const auto decoded = KxTest::decodeFreeD(e.packet);
        ASSERT_TRUE(decoded);
        // A signed 24-bit field in these steps ends below 256 degrees, so a roll of about 302.7
        // cannot go out as it is. The wire carries the same orientation less a full turn, about
        // -57.3.
        EXPECT_NEAR(decoded->roll, e.record.roll - 360.0, 1.0 / 32768);
        EXPECT_NEAR(decoded->roll, -57.3, 0.2);  // a roll of one radian the other way
    }
}

TEST(FreeD_D1, LensValuesTakeTheirLowBytesAndTheRecordKeepsThemWhole) {
    const Encoded e = encode(State{}, 0, 0x01234567, 0x00ABCDEF, 0x7A1234);
    // Zoom takes three bytes, focus three and iris two. The leading 0x01 of the focus and 0x7A of
    // the iris do not fit and are cut off.
    EXPECT_THAT(bytes(e.packet, 20, 8), testing::ElementsAre(0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x12, 0x34));
    EXPECT_EQ(e.record.focus, 0x01234567u);
    EXPECT_EQ(e.record.zoom, 0x00ABCDEFu);
    // For the iris the record holds only the two bytes that were sent.
    EXPECT_THAT(e.record.spare, testing::ElementsAre(0x12, 0x34));
}

TEST(FreeD_D1, FieldsOutOfRangeWrapOrSaturate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x;
        std::vector<std::uint8_t> wire;
    };
    // 200 m is 200000 mm * 64 = 12800000 = 0xC35000, beyond the signed 24-bit maximum of 8388607,
    // so a receiver reads it as negative. The bytes for 1e30 and -1e30 equal the low 24 bits of
    // INT_MAX and INT_MIN, and NaN goes out as zero.
    for (const Case& c : {Case{200.0f, {0xC3, 0x50, 0x00}},  // 12 800 000: only the low 24 bits go
                          Case{-200.0f, {0x3C, 0xB0, 0x00}}, Case{1e30f, {0xFF, 0xFF, 0xFF}},
                          Case{-1e30f, {0x00, 0x00, 0x00}}, Case{nan, {0x00, 0x00, 0x00}}}) {
        SCOPED_TRACE(c.x);
        const Encoded e = encode(at(c.x, 0, 0));
        EXPECT_EQ(bytes(e.packet, 11, 3), c.wire);
    }
    // Pan, tilt and roll fill bytes 2 to 10, and all of them must be zero for NaN.
    const Encoded angles = encode(rotated({nan, nan, nan, nan}));
    EXPECT_THAT(bytes(angles.packet, 2, 9), testing::Each(0));
}

TEST(FreeD_D1, RandomStatesDecodeWithinTheWireSteps) {
    // The fixed seed gives the same states on every run, so a failure can be repeated.
    std::mt19937 rng(37);
    // Keeps clear of the wrap: a signed 24-bit field in 1/64 mm reaches about 131 m.
    std::uniform_real_distribution<float> metres(-100.0f, 100.0f);
    std::normal_distribution<float> n;
    for (int i = 0; i < 500; ++i) {
        State s = at(metres(rng), metres(rng), metres(rng));
        // Four normal values scaled to length one spread the rotations evenly over all directions.
        s.pose.rotation = normalized(quaternion<float>{n(rng), n(rng), n(rng), n(rng)});
        // Starts again at 0 when i reaches 256, so the camera id takes each of its values.
        const auto id = static_cast<std::uint8_t>(i);
        // The focus climbs to 499 * 54321 = 27106179, past 24 bits, so the later rounds test its
        // mask as well. Zoom and iris stay within their fields.
        const int zoom = i * 12345, focus = i * 54321, iris = i * 77;
        const Encoded e = encode(s, id, focus, zoom, iris);
        const auto d = KxTest::decodeFreeD(e.packet);
        ASSERT_TRUE(d);
        const double angleStep = 1.0 / 32768, mmStep = 1.0 / 64;
        EXPECT_EQ(d->cameraId, id);
        EXPECT_NEAR(d->pan, e.record.pan, angleStep);
        EXPECT_NEAR(d->tilt, e.record.tilt, angleStep);
        // The record's roll may differ from the wire's by a full turn; the remainder makes 300 and
        // -60 degrees agree.
        EXPECT_NEAR(std::remainder(d->roll - e.record.roll, 360.0), 0.0, angleStep);
        EXPECT_NEAR(d->x, s.pose.position[0] * 1000.0, mmStep + 1e-3);
        EXPECT_NEAR(d->y, s.pose.position[2] * 1000.0, mmStep + 1e-3);
        EXPECT_NEAR(d->z, s.pose.position[1] * 1000.0, mmStep + 1e-3);
        EXPECT_EQ(d->zoom, static_cast<std::uint32_t>(zoom) & 0xFFFFFF);
        EXPECT_EQ(d->focus, static_cast<std::uint32_t>(focus) & 0xFFFFFF);
        EXPECT_EQ(d->spare, static_cast<std::uint32_t>(iris) & 0xFFFF);
    }
}

TEST(FreeDDecoder, RefusesADamagedPacket) {
    Encoded e = encode(at(1, 2, 3));
    ASSERT_TRUE(KxTest::decodeFreeD(e.packet));
    // One flipped bit in the X field, and the checksum no longer fits.
    e.packet[12] ^= 0x01;
    EXPECT_FALSE(KxTest::decodeFreeD(e.packet));
    EXPECT_FALSE(KxTest::decodeFreeD(std::span(e.packet).first(28)));
}

}  // namespace
}  // namespace Kestrovanix::FreeDProtocol

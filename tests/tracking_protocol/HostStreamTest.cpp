// Decompression of image points: the message table, the decoding of sizes and positions, and
// a stream that goes on after its target refused something.
#include "ProtocolTestObjects.h"

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

namespace Kestrovanix::TrackingProtocolTest {
namespace {

using InterfaceContract::Codes::Ok;
using KxTest::failureOf;
using OpticalPointsCompression::HostStream;

// A full point as it is written on the wire: two 16-bit coordinates and a size code, five bytes
// once packed.
struct WirePoint {
    std::uint16_t x;
    std::uint16_t y;
    std::uint8_t code;
};

// One message for the stream: the id that selects its kind and the raw payload.
struct Step {
    std::uint8_t id;
    Bytes payload;
};

// A frame start with a timestamp of zero. It turns the points collected so far into the references
// for the differences that follow.
Step frame() {
    return {0, Bytes(8, 0)};
}
// Writes the coordinates low byte first: x 1000 is 0x03E8 and becomes E8 03.
Bytes pointBytes(const WirePoint& p) {
    return {static_cast<std::uint8_t>(p.x), static_cast<std::uint8_t>(p.x >> 8), static_cast<std::uint8_t>(p.y),
            static_cast<std::uint8_t>(p.y >> 8), p.code};
}
// The id tells how many points follow: 7 for one, 8 for two and so on up to 14 for eight. The list
// must therefore hold one to eight points; an empty one would give id 6, which is a different
// message.
Step points(std::initializer_list<WirePoint> list) {
    Step step{static_cast<std::uint8_t>(7 + list.size() - 1), {}};
    for (const WirePoint& p : list) {
        const Bytes bytes = pointBytes(p);
        step.payload.insert(step.payload.end(), bytes.begin(), bytes.end());
    }
    return step;
}
const Bytes zeroDiff = {0, 0, 0};
// Three bytes hold a signed ten-bit change for x and for y and a signed four-bit change for the
// size code.
Step diff(const Bytes& bytes) {
    return {16, bytes};
}
// Skips one reference and applies its difference to the one after it.
Step increment() {
    return {24, zeroDiff};
}
// Two differences that take the next two references in swapped order.
Step cross() {
    return {25, Bytes(6, 0)};
}
// A full point that has no reference, followed by a difference for the current reference: 5 + 3 =
// 8 bytes.
Step newPoint(const WirePoint& p) {
    Step step{15, pointBytes(p)};
    step.payload.insert(step.payload.end(), zeroDiff.begin(), zeroDiff.end());
    return step;
}
ImageProcessing::OpticalPoint at(const WirePoint& p) {
    return expectedDecoding(p.x, p.y, p.code);
}

// The three points differ in each field, so a mixed-up order shows in the output.
constexpr WirePoint A{1000, 2000, 0x21};
constexpr WirePoint B{30000, 100, 0x45};
constexpr WirePoint C{65000, 47000, 0xFE};

// The produced points cover the whole run, first frame included, and the index is where the stream
// stands among the references after the last step.
struct DecompressionCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<ImageProcessing::OpticalPoint> produced;
    std::int32_t index;
};

// Each case runs on a new stream behind the interop; every step must succeed.
TEST(HostStreamTest, DecodesAndDecompressesAsTheMessageTableSays) {
    // In a difference, the third byte holds the top bits of dx at its low end and the size change
    // in its high half. So FF 00 03 gives dx 0x3FF, which is -1 in ten bits, and 00 00 F0 gives a
    // size change of -1, taking code 0 to 255. In the increment case the first message skips A and
    // yields B, leaving the index at 2; the second moves it to 3, past both references, and yields
    // nothing. A cross that finds just one reference yields nothing and leaves the index alone.
    const std::vector<DecompressionCase> cases = {
        {"size codes 0, 31, 0x20, 0xFF",
         {points({{0, 0, 0}}), points({{0, 0, 31}}), points({{0, 0, 0x20}}), points({{0, 0, 0xFF}})},
         {{0, 1.0f, 1.0f}, {124, 1.0f, 1.0f}, {128, 1.0f, 1.0f}, {32128, 1.0f, 1.0f}},
         4},
        {"coordinates at both ends",
         {points({{0, 0, 0}, {65535, 0, 0}, {0, 65535, 0}})},
         {{0, 1.0f, 1.0f}, {0, 641.0f, 1.0f}, {0, 1.0f, 481.0f}},
         3},
        {"difference FF 00 03 is dx -1",
         {frame(), points({{100, 200, 5}}), frame(), diff({0xFF, 0x00, 0x03})},
         {at({100, 200, 5}), at({99, 200, 5})},
         1},
        {"difference 00 00 F0 takes size code 0 to 255",
         {frame(), points({{10, 10, 0}}), frame(), diff({0, 0, 0xF0})},
         {at({10, 10, 0}), at({10, 10, 255})},
         1},
        {"x 0 with dx -1 is 65535",
         {frame(), points({{0, 7, 3}}), frame(), diff({0xFF, 0x00, 0x03})},
         {at({0, 7, 3}), {at({0, 7, 3}).size, 641.0f, at({0, 7, 3}).y}},
         1},
        {"cross gives B then A, a difference then C",
         {frame(), points({A, B, C}), frame(), cross(), diff(zeroDiff)},
         {at(A), at(B), at(C), at(B), at(A), at(C)},
         3},
        {"increment twice after two points",
         {frame(), points({A, B}), frame(), increment(), increment()},
         {at(A), at(B), at(B)},
         3},
        {"new first in a frame, then a difference on reference 1",
         {frame(), points({A, B}), frame(), newPoint(C), diff(zeroDiff)},
         {at(A), at(B), at(C), at(A), at(B)},
         2},
        {"difference before any frame start", {diff(zeroDiff), {17, Bytes(6, 0)}}, {}, 0},
        {"cross with one reference left",
         {frame(), points({A, B}), frame(), diff(zeroDiff), cross()},
         {at(A), at(B), at(A)},
         1},
    };
    for (const DecompressionCase& test : cases) {
        SCOPED_TRACE(test.name);
        ObjectPtr<RecordingTarget> target = ObjectPtr<RecordingTarget>::create();
        ObjectPtr<HostStream> stream = ObjectPtr<HostStream>::create(target.as<Tracking::IDeviceToHost>());
        // The steps go in as packets, so the decoding of the message ids is exercised together
        // with the decompression.
        auto faces = Tracking2::HostDeviceInterop::create(stream.as<Tracking2::IDeviceToHost>());
        for (const Step& step : test.steps)
            ASSERT_EQ(failureOf([&] { faces.connection.packet(packetOf(step.id, step.payload)); }).first, Ok);
        const auto produced = target->points();
        ASSERT_EQ(produced.size(), test.produced.size());
        for (size_t k = 0; k < produced.size(); ++k) {
            EXPECT_EQ(produced[k].size, test.produced[k].size) << k;
            EXPECT_EQ(produced[k].x, test.produced[k].x) << k;
            EXPECT_EQ(produced[k].y, test.produced[k].y) << k;
        }
        // The index is compared as well because a wrong one need not show in the points until a
        // later difference.
        EXPECT_EQ(stream->referenceIndex(), test.index);
    }
}

TEST(HostStreamTest, InertialMessagesPassUnchanged) {
    ObjectPtr<RecordingTarget> target = ObjectPtr<RecordingTarget>::create();
    ObjectPtr<HostStream> stream = ObjectPtr<HostStream>::create(target.as<Tracking::IDeviceToHost>());
    const auto wire = stream.as<Tracking2::IDeviceToHost>();
    // The sample uses both ends of the 16-bit range, so a lost sign or any scaling would show.
    const Tracking2::RawSample sample{std::int16_t{-32768}, std::int16_t{5}, std::int16_t{32767}};
    wire.frameStart(std::uint64_t{0x0102030405060708});
    wire.temperature(36.5f);
    wire.gyroscope(sample);
    wire.accelerometer2(sample);
    wire.accelerometer4(sample);
    wire.accelerometer8(sample);
    wire.accelerometer16(sample);
    ASSERT_EQ(target->calls.size(), 7u);
    EXPECT_EQ(target->calls[0].slot, 3);
    EXPECT_EQ(target->calls[0].value, 0x0102030405060708u);
    EXPECT_EQ(target->calls[1].slot, 5);
    EXPECT_EQ(target->calls[1].temperature, 36.5f);
    // The five sample messages were sent in the order of the target's slots, so call 2 belongs to
    // slot 6 and call 6 to slot 10.
    for (int k = 2; k < 7; ++k) {
        EXPECT_EQ(target->calls[k].slot, k + 4);
        EXPECT_EQ(target->calls[k].sample, sample);
    }
}

class HostStreamRefusalTest : public ::testing::Test {
protected:
    ObjectPtr<RecordingTarget> target = ObjectPtr<RecordingTarget>::create();
    ObjectPtr<HostStream> stream = ObjectPtr<HostStream>::create(target.as<Tracking::IDeviceToHost>());
    Tracking2::IDeviceToHost wire = stream.as<Tracking2::IDeviceToHost>();
    const Tracking2::OpticalPoint a{1000, 2000, 0x21}, b{30000, 100, 0x45}, c{65000, 47000, 0xFE};
    // A zero difference reproduces its reference unchanged, so the point that comes out tells
    // which reference the stream used.
    const Tracking2::OpticalPointDiff zero{};
    const std::pair<ExceptionCode, std::string> refused{0x80001111, "no more points"};
};

// A stale index would misalign every difference of the next frame.
TEST_F(HostStreamRefusalTest, ARefusedFrameStartStillSwapsAndResetsTheIndex) {
    wire.frameStart(std::uint64_t{1});
    wire.opticalPointX2(Tracking2::OpticalPointX2{{a, b}});
    EXPECT_EQ(stream->referenceIndex(), 2);
    target->frameStartRefusal = {refused.first, refused.second};
    EXPECT_EQ(failureOf([&] { wire.frameStart(std::uint64_t{2}); }), refused);
    EXPECT_EQ(stream->referenceIndex(), 0);
    target->frameStartRefusal = {};
    target->calls.clear();
    // Yields a, the first reference, which holds only if the refused frame start swapped the lists
    // and set the index back to 0.
    wire.opticalPointDiff(zero);
    ASSERT_EQ(target->points().size(), 1u);
    EXPECT_TRUE(samePoint(target->points()[0], expectedDecoding(a.x, a.y, a.sizeCode)));
    EXPECT_EQ(stream->referenceIndex(), 1);
}

// The refused point and those after it still become references of the next frame.
TEST_F(HostStreamRefusalTest, ARefusedPointStopsDeliveryButTheMessageIsStillDecoded) {
    wire.frameStart(std::uint64_t{1});
    // Points are numbered from 0, so this refuses b, the middle one of three.
    target->refusedPoint = 1;
    target->pointRefusal = {refused.first, refused.second};
    EXPECT_EQ(failureOf([&] { wire.opticalPointX3(Tracking2::OpticalPointX3{{a, b, c}}); }), refused);
    EXPECT_EQ(target->points().size(), 2u);  // a, then b refused; c not handed over
    EXPECT_EQ(stream->referenceIndex(), 3);

    target->calls.clear();
    wire.frameStart(std::uint64_t{2});
    // Three zero differences bring back a, b and c, which proves that c was stored although the
    // target did not get it.
    wire.opticalPointDiffX3(Tracking2::OpticalPointDiffX3{{zero, zero, zero}});
    const auto produced = target->points();
    ASSERT_EQ(produced.size(), 3u);
    EXPECT_TRUE(samePoint(produced[0], expectedDecoding(a.x, a.y, a.sizeCode)));
    EXPECT_TRUE(samePoint(produced[1], expectedDecoding(b.x, b.y, b.sizeCode)));
    EXPECT_TRUE(samePoint(produced[2], expectedDecoding(c.x, c.y, c.sizeCode)));
}

TEST_F(HostStreamRefusalTest, ARefusedNewPointStillTakesItsDifference) {
    wire.frameStart(std::uint64_t{1});
    wire.opticalPointX2(Tracking2::OpticalPointX2{{a, b}});
    wire.frameStart(std::uint64_t{2});
    // The numbering runs on across frames: a and b were 0 and 1, so the new point c is 2.
    target->refusedPoint = 2;
    target->pointRefusal = {refused.first, refused.second};
    EXPECT_EQ(failureOf([&] { wire.opticalPointNew(Tracking2::OpticalPointNew{c, zero}); }), refused);
    // The index counts references used, not new points. It is 1 because the difference on a was
    // taken in spite of the refusal.
    EXPECT_EQ(stream->referenceIndex(), 1);

    target->calls.clear();
    wire.frameStart(std::uint64_t{3});
    // The new frame's references are c and then a, the order in which the previous message decoded
    // them.
    wire.opticalPointDiffX2(Tracking2::OpticalPointDiffX2{{zero, zero}});
    const auto produced = target->points();
    ASSERT_EQ(produced.size(), 2u);
    EXPECT_TRUE(samePoint(produced[0], expectedDecoding(c.x, c.y, c.sizeCode)));
    EXPECT_TRUE(samePoint(produced[1], expectedDecoding(a.x, a.y, a.sizeCode)));
}

TEST_F(HostStreamRefusalTest, ARefusedCrossStillTakesBothReferences) {
    wire.frameStart(std::uint64_t{1});
    wire.opticalPointX3(Tracking2::OpticalPointX3{{a, b, c}});
    wire.frameStart(std::uint64_t{2});
    // After a, b and c as 0 to 2, number 3 is the first point of the cross, which is b.
    target->refusedPoint = 3;
    target->pointRefusal = {refused.first, refused.second};
    EXPECT_EQ(failureOf([&] { wire.opticalPointDiffCross(Tracking2::OpticalPointDiffCross{zero, zero}); }), refused);
    EXPECT_EQ(stream->referenceIndex(), 2);
    target->calls.clear();
    // Both references of the cross are used up, so the next difference falls on c. Had the refusal
    // stopped the index, it would yield a or b instead.
    wire.opticalPointDiff(zero);
    ASSERT_EQ(target->points().size(), 1u);
    EXPECT_TRUE(samePoint(target->points()[0], expectedDecoding(c.x, c.y, c.sizeCode)));
}

TEST(HostStreamDecoding, DecodesEverySizeCodeByItsFormula) {
    // The counter is wider than a byte on purpose: an 8-bit one would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned code = 0; code < 256; ++code) {
        const auto decoded = OpticalPointsCompression::decode({0, 0, static_cast<std::uint8_t>(code)});
        EXPECT_EQ(decoded.size, expectedDecoding(0, 0, static_cast<std::uint8_t>(code)).size) << code;
    }
    // Sums wrap within their own width: x 65535 + 1 gives 0, y 0 - 1 gives 65535 and size code 255
    // + 1 gives 0.
    const auto wrapped = OpticalPointsCompression::apply({65535, 0, 255}, Tracking2::OpticalPointDiff::of(1, -1, 1));
    EXPECT_EQ(wrapped, (Tracking2::OpticalPoint{0, 65535, 0}));
    // These are the outer limits of the signed fields, ten bits for the coordinates and four for
    // the size, so a missing sign extension would show.
    const auto d = Tracking2::OpticalPointDiff::of(-512, 511, -8);
    EXPECT_EQ(d.dx(), -512);
    EXPECT_EQ(d.dy(), 511);
    EXPECT_EQ(d.dsize(), -8);
}

}  // namespace
}  // namespace Kestrovanix::TrackingProtocolTest

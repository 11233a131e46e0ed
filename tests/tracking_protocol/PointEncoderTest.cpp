// The simulated tracker's point encoder against the library's decompression: the forms it
// chooses, and random frame sequences that must come back exactly.
#include "ProtocolTestObjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace Kestrovanix::TrackingProtocolTest {
namespace {

using Sim::OpticalPointEncoder;
using Sim::TrackedPoint;

// The tracker's packets delivered through the interop and the stream to a recording target.
class EncoderRoundTrip {
public:
    void deliver(PacketLog& log) {
        for (const PacketLog::Entry& entry : log.packets) {
            idsSeen.insert(entry.id);
            faces.connection.packet(packetOf(entry.id, entry.payload));
        }
        log.packets.clear();
    }
    std::vector<ImageProcessing::OpticalPoint> takePoints() {
        auto produced = target->points();
        target->calls.clear();
        return produced;
    }

    ObjectPtr<RecordingTarget> target = ObjectPtr<RecordingTarget>::create();
    ObjectPtr<OpticalPointsCompression::HostStream> stream =
        ObjectPtr<OpticalPointsCompression::HostStream>::create(target.as<Tracking::IDeviceToHost>());
    Tracking2::HostDeviceInterop::Faces faces =
        Tracking2::HostDeviceInterop::create(stream.as<Tracking2::IDeviceToHost>());
    std::set<std::uint8_t> idsSeen;
};

std::vector<std::uint8_t> idsOf(const PacketLog& log) {
    std::vector<std::uint8_t> ids;
    for (const auto& entry : log.packets) ids.push_back(entry.id);
    return ids;
}

void expectDecodedAs(const std::vector<ImageProcessing::OpticalPoint>& produced,
                     const std::vector<TrackedPoint>& sent) {
    ASSERT_EQ(produced.size(), sent.size());
    for (size_t k = 0; k < sent.size(); ++k)
        EXPECT_TRUE(samePoint(produced[k], expectedDecoding(sent[k].x, sent[k].y, sent[k].sizeCode))) << k;
}

TrackedPoint moved(TrackedPoint p, int dx, int dy, int dsize) {
    p.x = static_cast<std::uint16_t>(p.x + dx);
    p.y = static_cast<std::uint16_t>(p.y + dy);
    p.sizeCode = static_cast<std::uint8_t>(p.sizeCode + dsize);
    return p;
}

TEST(PointEncoder, ChoosesDifferencesSkipsInsertionsAndCrossesFromThePreviousFrame) {
    OpticalPointEncoder encoder;
    EncoderRoundTrip host;
    PacketLog log;
    const TrackedPoint a{1, 100, 100, 40}, b{2, 5000, 300, 41}, c{3, 65500, 20000, 50}, d{4, 30000, 40000, 60};
    const TrackedPoint n{5, 20, 65000, 10}, e{6, 40000, 10, 12};

    encoder.startFrame(1, log);
    const std::vector<TrackedPoint> first = {a, b, c, d};
    encoder.sendPoints(first, log);
    EXPECT_EQ(idsOf(log), (std::vector<std::uint8_t>{0, 10}));
    host.deliver(log);
    expectDecodedAs(host.takePoints(), first);

    // a moved, b and c swapped, n inserted before d, e new at the end.
    encoder.startFrame(2, log);
    const std::vector<TrackedPoint> second = {
        moved(a, 3, -2, 1), moved(c, 100, 0, 0), moved(b, -512, 511, -8), n, moved(d, 0, 0, 7), e};
    encoder.sendPoints(second, log);
    EXPECT_EQ(idsOf(log), (std::vector<std::uint8_t>{0, 16, 25, 15, 7}));
    host.deliver(log);
    expectDecodedAs(host.takePoints(), second);

    // b vanished; c moved too far in x and takes a full point; everything else a difference.
    encoder.startFrame(3, log);
    const std::vector<TrackedPoint> third = {second[0], moved(second[1], 512, 0, 0), second[3], second[4], second[5]};
    encoder.sendPoints(encoder.inPreviousOrder(third), log);
    // a: difference; c: full (x +512); b gone: skip to n; d, e: differences.
    EXPECT_EQ(idsOf(log), (std::vector<std::uint8_t>{0, 16, 7, 24, 17}));
    host.deliver(log);
    expectDecodedAs(host.takePoints(), third);
}

TEST(PointEncoder, WrapsDifferencesAroundTheCoordinateRange) {
    OpticalPointEncoder encoder;
    EncoderRoundTrip host;
    PacketLog log;
    const TrackedPoint edge{1, 65530, 3, 250};
    encoder.startFrame(0, log);
    encoder.sendPoints(std::vector<TrackedPoint>{edge}, log);
    encoder.startFrame(1, log);
    const std::vector<TrackedPoint> wrapped = {moved(edge, 10, -10, 7)};  // x 4, y 65529, code 1
    encoder.sendPoints(wrapped, log);
    EXPECT_EQ(idsOf(log), (std::vector<std::uint8_t>{0, 7, 0, 16}));
    host.deliver(log);
    expectDecodedAs(host.takePoints(), {edge, wrapped[0]});
}

TEST(PointEncoder, InFullSendsEveryPointWholeInGroupsOfEight) {
    OpticalPointEncoder encoder(true);
    EncoderRoundTrip host;
    PacketLog log;
    std::vector<TrackedPoint> points;
    for (std::uint32_t k = 0; k < 9; ++k) points.push_back({k, static_cast<std::uint16_t>(1000 + 5000 * k), 2000, 40});
    for (std::uint64_t frame = 0; frame < 2; ++frame) {
        // The second frame would be all differences: each point moved a little.
        for (TrackedPoint& p : points) p = moved(p, 2, -1, 0);
        encoder.startFrame(frame, log);
        encoder.sendPoints(points, log);
        EXPECT_EQ(idsOf(log), (std::vector<std::uint8_t>{0, 14, 7})) << frame;
        host.deliver(log);
        expectDecodedAs(host.takePoints(), points);
    }
}

TEST(PointEncoder, PixelPointsTakeTheNearestWireValues) {
    const TrackedPoint corner = Sim::trackedPoint(9, 1.0f, 481.0f, 0.0f);
    EXPECT_EQ(corner, (TrackedPoint{9, 0, 65535, 0}));
    const TrackedPoint far = Sim::trackedPoint(9, 641.0f, 1.0f, 125.5f);
    EXPECT_EQ(far, (TrackedPoint{9, 65535, 0, 0xFF}));
    EXPECT_EQ(Sim::trackedPoint(9, 321.0f, 241.0f, 0.5f).sizeCode, 0x20);
    EXPECT_EQ(Sim::trackedPoint(9, 321.0f, 241.0f, 124.0f / 256.0f).sizeCode, 31);
}

// A scene of markers that drift, jump, vanish, appear and swap places, listed each frame in
// the previous frame's order with insertions, swaps and new points at the end.
class RandomScene {
public:
    explicit RandomScene(unsigned seed) : _random(seed) {}

    std::vector<TrackedPoint> nextFrame(const OpticalPointEncoder& encoder) {
        std::vector<TrackedPoint> visible;
        for (TrackedPoint p : _points) {
            if (chance(0.08)) continue;  // vanished
            if (chance(0.1)) {
                p = moved(p, between(-30000, 30000), between(-30000, 30000), between(-100, 100));  // jumped
            } else {
                p = moved(p, between(-520, 520), between(-520, 520), between(-9, 8));
            }
            visible.push_back(p);
        }
        std::vector<TrackedPoint> ordered = encoder.inPreviousOrder(visible);
        // Inserted new points, swapped neighbours, then new points at the end.
        for (int k = between(0, 2); k > 0; --k) {
            auto at = ordered.begin() + between(0, static_cast<int>(ordered.size()));
            ordered.insert(at, fresh());
        }
        for (int k = between(0, 3); k > 0 && ordered.size() >= 2; --k) {
            const size_t at = static_cast<size_t>(between(0, static_cast<int>(ordered.size()) - 2));
            std::swap(ordered[at], ordered[at + 1]);
        }
        if (ordered.size() < 40)
            for (int k = between(0, 9); k > 0; --k) ordered.push_back(fresh());
        _points = ordered;
        return ordered;
    }

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(_random) < p; }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(_random); }
    TrackedPoint fresh() {
        return {_nextMarker++, static_cast<std::uint16_t>(between(0, 65535)),
                static_cast<std::uint16_t>(between(0, 65535)), static_cast<std::uint8_t>(between(0, 255))};
    }

    std::mt19937 _random;
    std::vector<TrackedPoint> _points;
    std::uint32_t _nextMarker = 0;
};

TEST(PointEncoder, RandomFrameSequencesRoundTripExactlyUsingEveryPointMessage) {
    std::set<std::uint8_t> idsSeen;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // Each sequence is a task of its own: both sides start from nothing.
        EncoderRoundTrip host;
        OpticalPointEncoder encoder;
        RandomScene scene(seed);
        PacketLog log;
        for (std::uint64_t frameNumber = 0; frameNumber < 60; ++frameNumber) {
            encoder.startFrame(frameNumber, log);
            const std::vector<TrackedPoint> points = scene.nextFrame(encoder);
            // Sent in two parts: the state carries over within a frame.
            const size_t half = points.size() / 2;
            encoder.sendPoints(std::span(points).first(half), log);
            encoder.sendPoints(std::span(points).subspan(half), log);
            host.deliver(log);
            const auto produced = host.takePoints();
            expectDecodedAs(produced, points);
            if (HasFailure()) return;
        }
        idsSeen.insert(host.idsSeen.begin(), host.idsSeen.end());
    }
    for (std::uint8_t id = 7; id <= 25; ++id) EXPECT_TRUE(idsSeen.count(id)) << int(id);
}

}  // namespace
}  // namespace Kestrovanix::TrackingProtocolTest

// Once its lists have grown to the largest frame, the task's per-packet path does not
// allocate: every operator new of the process is counted while packets flow through the
// interop and the decompression stream, and while commands go out.
#include "ProtocolTestObjects.h"

#include <gtest/gtest.h>
#include <kestrovanix/testsupport/AllocationCounter.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>

namespace {
// Builds 400 frames of simulated tracker packets up front, then feeds them through the wire
// interop and the decompression stream into ends that just add to counters. The first tenth of the
// packets runs uncounted; the rest runs with the allocation count switched on and commands sent in
// between. Building the packets first keeps the encoder's own allocations out of the result. The
// totals checked at the end show that frames, points and command bytes really arrived, since a
// path that dropped everything would also allocate nothing.
std::atomic<bool>& counting = KxTest::countingAllocations;
std::atomic<std::size_t>& allocations = KxTest::allocationCount;
}  // namespace

namespace Kestrovanix::TrackingProtocolTest {
namespace {

// Counts what arrives, without storing it.
class CountingTarget : public InterfaceContract::Implements<CountingTarget, InterfaceContract::InterfacedObject,
                                                            Tracking::IDeviceToHost> {
public:
    void frameStart(const std::uint64_t&) { ++frames; }
    void opticalPoint(const ImageProcessing::OpticalPoint& point) {
        ++points;
        sizes += point.size;
    }
    void temperature(const float&) { ++inertial; }
    void gyroscope(const Tracking2::RawSample&) { ++inertial; }
    void accelerometer2(const Tracking2::RawSample&) { ++inertial; }
    void accelerometer4(const Tracking2::RawSample&) { ++inertial; }
    void accelerometer8(const Tracking2::RawSample&) { ++inertial; }
    void accelerometer16(const Tracking2::RawSample&) { ++inertial; }
    std::uint64_t frames = 0, points = 0, inertial = 0, sizes = 0;
};

class CountingDownstream : public InterfaceContract::Implements<CountingDownstream, InterfaceContract::InterfacedObject,
                                                                Interop::IDataReceiver> {
public:
    void packet(const Interop::Packet& packet) { bytes += packet.size; }
    std::uint64_t bytes = 0;
};

// Frames of 32 markers that drift, now and then one vanishing, one coming back as new in
// the middle, a swapped pair or a jump: every point message of the set.
std::vector<PacketLog::Entry> trackerPackets(int frameCount) {
    Sim::OpticalPointEncoder encoder;
    PacketLog log;
    std::vector<Sim::TrackedPoint> scene;
    // The largest start values are 31 * 2000 = 62000 and 31 * 1500 = 46500, so both fit into 16
    // bits.
    for (std::uint32_t m = 0; m < 32; ++m)
        scene.push_back({m, static_cast<std::uint16_t>(m * 2000), static_cast<std::uint16_t>(m * 1500), 40});
    const Bytes sample(6, 1);
    for (int f = 0; f < frameCount; ++f) {
        encoder.startFrame(static_cast<std::uint64_t>(f), log);
        for (std::uint8_t id = 1; id <= 6; ++id) log.send(id, Bytes(Tracking2::payloadSize(id), 2));
        std::vector<Sim::TrackedPoint> frame;
        for (size_t k = 0; k < scene.size(); ++k) {
            Sim::TrackedPoint p = scene[k];
            // The offset applies to the fixed scene, not to the last frame, so it stays within -3
            // to 3: a marker steps by 1 and falls back by 6 when f % 7 restarts. Marker 0 starts
            // at 0 and wraps, to 65533 in frame 0.
            p.x = static_cast<std::uint16_t>(p.x + (f % 7) - 3);
            // The scene itself keeps its y, so the marker is back one frame later and makes two
            // large moves, 7500 to 11500 and back.
            if (f % 11 == 3 && k == 5) p.y = static_cast<std::uint16_t>(p.y + 4000);  // jump
            if (f % 5 == 1 && k == 9) continue;                                       // vanished
            frame.push_back(p);
        }
        if (f % 4 == 2) std::swap(frame[12], frame[13]);
        if (f % 6 == 4) std::swap(frame[20], frame[21]);
        encoder.sendPoints(frame, log);
    }
    return log.packets;
}

TEST(TrackingProtocolNoAllocation, DecodingAndCommandsDoNotAllocateOnceWarmedUp) {
    ObjectPtr<CountingTarget> target = ObjectPtr<CountingTarget>::create();
    ObjectPtr<OpticalPointsCompression::HostStream> stream =
        ObjectPtr<OpticalPointsCompression::HostStream>::create(target.as<Tracking::IDeviceToHost>());
    auto faces = Tracking2::HostDeviceInterop::create(stream.as<Tracking2::IDeviceToHost>());
    ObjectPtr<CountingDownstream> downstream = ObjectPtr<CountingDownstream>::create();
    faces.connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());

    const std::vector<PacketLog::Entry> packets = trackerPackets(400);
    std::set<std::uint8_t> ids;
    for (const auto& entry : packets) ids.insert(entry.id);
    for (std::uint8_t id : {0, 1, 2, 3, 4, 5, 6, 7, 14, 15, 23, 24, 25}) EXPECT_TRUE(ids.count(id)) << int(id);

    // Roughly the first 40 frames, as frames differ in packet count. The rarest irregularity, the
    // jump, comes once in 11 frames, so the lists have met each kind before counting starts.
    const size_t warmUp = packets.size() / 10;
    for (size_t k = 0; k < warmUp; ++k) faces.connection.packet(packetOf(packets[k].id, packets[k].payload));

    counting = true;
    for (size_t k = warmUp; k < packets.size(); ++k) {
        faces.connection.packet(packetOf(packets[k].id, packets[k].payload));
        if (k % 16 == 0) {
            faces.commands.exposure(static_cast<std::uint32_t>(k));
            faces.commands.imageThreshold(std::uint8_t{7});
        }
    }
    // Switched off before the checks, so that nothing the test framework allocates is counted.
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(target->frames, 400u);
    // Marker 9 is missing in 80 of the 400 frames, which leaves 400 * 32 - 80 = 12720 points,
    // above the bound of 12000.
    EXPECT_GT(target->points, 400u * 30);
    EXPECT_GT(downstream->bytes, 0u);
}

}  // namespace
}  // namespace Kestrovanix::TrackingProtocolTest

// Per-packet paths do not allocate once warmed up: every operator new of the process is
// counted while packets go through a split connection, a filtered connection recording into a
// dump, and a dump player.
#include "DumpTestObjects.h"

#include <gtest/gtest.h>
#include <kestrovanix/testsupport/AllocationCounter.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool>& counting = KxTest::countingAllocations;
std::atomic<std::size_t>& allocations = KxTest::allocationCount;
}  // namespace

namespace Kestrovanix::TrackingDumpsTest {
namespace {

TEST(TrackingDumpsNoAllocation, SplitFilteredAndReplayedPacketsDoNotAllocate) {
    TemporaryFolder folder;
    const std::string path = folder.file("dump");
    std::ofstream file(path, std::ios::binary);
    writeHeader(file, {{"sys/x", {1}}});
    const IPacketFilter filter = ObjectPtr<PacketDumpWriterFilter>::create(std::move(file), false).as<IPacketFilter>();

    // Two cotasks share the task through a split connection, recorded by the filter.
    ObjectPtr<RecordingConnection> first = ObjectPtr<RecordingConnection>::create("", nullptr, false);
    ObjectPtr<RecordingConnection> second = ObjectPtr<RecordingConnection>::create("", nullptr, false);
    const Interop::IConnection split =
        Zyl::Tracking::KdnUtils::splitConnection({first.as<Interop::IConnection>(), second.as<Interop::IConnection>()});
    const Interop::IConnection filtered = filterConnection(split, filter);
    ObjectPtr<RecordingReceiver> device = ObjectPtr<RecordingReceiver>::create(false);
    filtered.setDataReceiver(device.as<Interop::IDataReceiver>());

    const Bytes payload(40, 3);
    auto traffic = [&](int rounds) {
        for (int k = 0; k < rounds; ++k) {
            filtered.packet(packetOf(static_cast<std::uint8_t>(k % 26), payload));
            first->send(9, payload);
            second->send(13, payload);  // dropped by its terminator
        }
    };
    traffic(100);
    counting = true;
    traffic(5000);
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(second->count.load(), 5100);
    EXPECT_EQ(device->count.load(), 5100);

    // Replayed into a receiver that only counts.
    const std::string replayPath = folder.file("replay");
    {
        std::ofstream replay(replayPath, std::ios::binary);
        writeHeader(replay, {});
        PacketDumpWriter writer(replay, true);
        for (int k = 0; k < 5000; ++k) writer.writePacket(k * 5000, k % 3 == 0, 2, payload.size(), payload.data());
    }
    ObjectPtr<DumpPlayer> player = ObjectPtr<DumpPlayer>::create(replayPath, false);
    ObjectPtr<RecordingReceiver> sink = ObjectPtr<RecordingReceiver>::create(false);
    player->setDataReceiver(sink.as<Interop::IDataReceiver>());
    for (int k = 0; k < 100; ++k) ASSERT_TRUE(player->doPacket());
    allocations = 0;
    counting = true;
    while (player->doPacket()) {
    }
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(player->packetsDone(), 5000u);
}

}  // namespace
}  // namespace Kestrovanix::TrackingDumpsTest

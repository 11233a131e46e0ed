// The transmit path must not allocate: every operator new of the process is counted while
// blocks are queued, merged and multiplexed.
#include "RecordingLink.h"

#include <gtest/gtest.h>
#include <kestrovanix/testsupport/AllocationCounter.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool>& counting = KxTest::countingAllocations;
std::atomic<std::size_t>& allocations = KxTest::allocationCount;
}  // namespace

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

// The node queues are set up first, outside the count, and only the repeated queueing and draining
// is measured.
TEST(TransmitNoAllocationTest, QueueingMergingAndMultiplexingDoNotAllocate) {
    RecordingSync sync;
    InDeviceBlender blender(sync);
    std::vector<StreamBlender*> queues;
    for (uint8_t node = 0; node < 3; ++node) {
        blender.getAbstractStreamBlender(node);
        queues.push_back(sync.lowers.at(node).get());
        for (uint8_t position = 0; position < 2; ++position) {
            // Position 0 ends with only TypeBit set and position 1 with flag value 1. Below,
            // packets with id 16 merge and those with id 17 do not.
            Services::detail::ServiceBroadcastData record{position, 40, position == 0 ? 0u : 1u << 0};
            if (position == 0) record.flags |= Services::detail::ServiceBroadcastData::TypeBit;
            uint8_t payload[6];
            record.encode(payload);
            ASSERT_TRUE(queues.back()->handleData(6, payload, sizeof payload));
        }
    }
    std::vector<uint8_t> packet(40, 1);
    std::vector<uint8_t> buffer(512);
    const uint8_t feature = 0;

    // Queues, packet and buffer already exist here, so their own allocations stay out of the
    // count.
    counting = true;
    size_t written = 0;
    for (int round = 0; round < 2000; ++round) {
        for (StreamBlender* queue : queues) {
            queue->handleData(16, packet.data(), packet.size());  // State: merges
            queue->handleData(16, packet.data(), packet.size());
            queue->handleData(17, packet.data(), packet.size());  // Event
            if (round == 10) queue->handleData(7, &feature, 1);
        }
        // The size runs from 64 to 463 bytes, so blocks are cut at changing places and still fit
        // the 512-byte buffer.
        written += blender.getData(buffer.data(), 64 + round % 400);
    }
    // Counting ends before the expectations, which may allocate themselves.
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    // A loop that sent nothing would also allocate nothing, so real output is required.
    EXPECT_GT(written, 100000u);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test

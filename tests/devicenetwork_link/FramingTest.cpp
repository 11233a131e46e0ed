/*
 * Checks what InDeviceBlender puts on the wire for the device, with RecordingSync standing in for
 * the node layer above it. A test queues packets on a node's StreamBlender, pulls the bytes with
 * getData and either compares them raw or cuts them back into blocks. A data stream needs a
 * Broadcast giving its size before it takes data, so tests call declare before send. That
 * Broadcast waits in the same queue as the data, which is why tests that look at exact bytes or
 * queue limits drain it first.
 */
#include "RecordingLink.h"
#include "ServiceIds.h"

#include <kestrovanix/contract/Runtime.h>
#include <kestrovanix/sim/BlockCodec.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

using Interop::StreamBlock;
using Services::detail::ServiceBroadcastData;

class FramingTest : public ::testing::Test {
protected:
    // Asking the blender for a node makes it on first use; that calls
    // RecordingSync::createNewDevice, which files the lower stream in sync.lowers. Without the
    // first line, at() would throw for a node not used before.
    StreamBlender& queue(uint8_t node) {
        blender.getAbstractStreamBlender(node);
        return *sync.lowers.at(node);
    }

    // Builds the payload that declares a stream. The list is a bit mask of positions, so 1u << 5
    // names position 5; a State stream sets TypeBit and an Event stream leaves it clear.
    static std::vector<uint8_t> broadcast(uint8_t position, uint8_t size, StreamBlock::Type type,
                                          uint32_t completeList = 0, bool hostToDevice = false) {
        ServiceBroadcastData record{position, size, completeList};
        if (hostToDevice) record.flags |= ServiceBroadcastData::HostToDeviceBit;
        if (type == StreamBlock::Type::State) record.flags |= ServiceBroadcastData::TypeBit;
        std::vector<uint8_t> payload(ServiceBroadcastData::Size);
        record.encode(payload.data());
        return payload;
    }

    // Queues the Broadcast and notes the size for decode, which has no other source for data
    // stream sizes. Position 1 is filed as stream 17, since data streams start at 16. A failed
    // ASSERT leaves this helper but not the test that called it.
    void declare(uint8_t node, uint8_t position, uint8_t size, StreamBlock::Type type, uint32_t completeList = 0) {
        const auto payload = broadcast(position, size, type, completeList);
        ASSERT_TRUE(queue(node).handleData(Broadcast, payload.data(), payload.size()));
        sizes[{node, static_cast<uint8_t>(Services::FirstDataStream + position)}] = size;
    }

    bool send(uint8_t node, uint8_t position, const std::vector<uint8_t>& payload) {
        return queue(node).handleData(Services::FirstDataStream + position, payload.data(), payload.size());
    }

    // The id goes through unshifted, so a test can also aim at raw data stream ids such as 46,
    // which send would reach as position 30.
    bool sendService(uint8_t node, uint8_t id, std::vector<uint8_t> payload) {
        return queue(node).handleData(id, payload.data(), payload.size());
    }

    // Joins the transfers into one run of bytes, so a block split between two of them comes out
    // whole. The loop ends at the first empty transfer; the capacity must leave room for a block
    // to start, or waiting data would look like an empty queue.
    std::vector<uint8_t> drain(size_t capacity = 512) {
        std::vector<uint8_t> wire;
        std::vector<uint8_t> buffer(capacity);
        while (size_t n = blender.getData(buffer.data(), capacity))
            wire.insert(wire.end(), buffer.begin(), buffer.begin() + n);
        return wire;
    }

    // Decoded with the simulated tracker's own cutter, kept apart from the library's.
    std::vector<ReceivedBlock> decode(const std::vector<uint8_t>& wire) {
        // A stream that was not declared has no known size, so the cutter gets nullopt for it
        // instead of a guess.
        Sim::BlockCutter cutter([this](uint8_t node, uint8_t stream) -> std::optional<size_t> {
            if (stream <= Services::LastServiceId) return Sim::serviceSize(stream);
            const auto found = sizes.find({node, stream});
            return found == sizes.end() ? std::nullopt : std::optional<size_t>(found->second);
        });
        std::vector<ReceivedBlock> blocks;
        cutter.feed(wire, [&](const Sim::Block& b) {
            blocks.push_back({b.node, b.stream, std::vector<uint8_t>(b.payload.begin(), b.payload.end())});
        });
        // Bytes left in the cutter mean the wire ended inside a block, which comparing the
        // finished blocks alone would not show.
        EXPECT_EQ(cutter.pendingBytes(), 0u);
        return blocks;
    }

    // Only the data blocks of a decoded stream.
    std::vector<ReceivedBlock> dataBlocks(const std::vector<uint8_t>& wire) {
        auto blocks = decode(wire);
        std::erase_if(blocks, [](const ReceivedBlock& b) { return b.stream < Services::FirstDataStream; });
        return blocks;
    }

    // The blender holds a reference to sync, so sync is declared first: it is built before the
    // blender and destroyed after it.
    RecordingSync sync;
    InDeviceBlender blender{sync};
    // Payload size by node and stream id, filled by declare and read by decode.
    std::map<std::pair<uint8_t, uint8_t>, size_t> sizes;
};

// The new value takes the place of the waiting one instead of joining the end: {2,2,2} still
// leaves before stream 17, although it was sent after it.
TEST_F(FramingTest, StatePacketsOfOneStreamCoalesceIntoTheLastValue) {
    declare(0, 0, 3, StreamBlock::Type::State);
    declare(0, 1, 2, StreamBlock::Type::State);
    ASSERT_TRUE(send(0, 0, {1, 1, 1}));
    ASSERT_TRUE(send(0, 1, {7, 7}));
    ASSERT_TRUE(send(0, 0, {2, 2, 2}));
    EXPECT_EQ(dataBlocks(drain()), (std::vector<ReceivedBlock>{{0, 16, {2, 2, 2}}, {0, 17, {7, 7}}}));
}

// Once part of a packet has left, changing the rest would give the device a mix of two values. The
// 50-byte transfer holds the 2-byte header and 48 of the 100 payload bytes, so the second value
// has to queue on its own.
TEST_F(FramingTest, HalfSentStatePacketIsNotMerged) {
    declare(0, 0, 100, StreamBlock::Type::State);
    drain();
    ASSERT_TRUE(send(0, 0, std::vector<uint8_t>(100, 1)));
    std::vector<uint8_t> buffer(50);
    // The getData call is an argument of the constructor, so the buffer is filled before the
    // vector copies from it.
    std::vector<uint8_t> wire(buffer.begin(), buffer.begin() + blender.getData(buffer.data(), buffer.size()));
    ASSERT_TRUE(send(0, 0, std::vector<uint8_t>(100, 2)));
    ASSERT_TRUE(send(0, 0, std::vector<uint8_t>(100, 3)));  // merges with the queued second value
    const auto rest = drain();
    wire.insert(wire.end(), rest.begin(), rest.end());
    EXPECT_EQ(dataBlocks(wire), (std::vector<ReceivedBlock>{{0, 16, std::vector<uint8_t>(100, 1)},
                                                            {0, 16, std::vector<uint8_t>(100, 3)}}));
}

// An Event that lists a State position must arrive with the value that was current when it was
// sent. The 2 replaces the 1 across stream 18, whose mask names position 5, but the 3 may not pass
// stream 17, whose mask names position 0.
TEST_F(FramingTest, EventNamingTheStreamIsABarrierToMerging) {
    declare(0, 0, 1, StreamBlock::Type::State);
    declare(0, 1, 1, StreamBlock::Type::Event, 1u << 0);  // names position 0
    declare(0, 2, 1, StreamBlock::Type::Event, 1u << 5);  // does not
    ASSERT_TRUE(send(0, 0, {1}));
    ASSERT_TRUE(send(0, 2, {9}));
    ASSERT_TRUE(send(0, 0, {2}));  // merges over the unrelated event
    ASSERT_TRUE(send(0, 1, {8}));
    ASSERT_TRUE(send(0, 0, {3}));  // queued behind the barrier
    EXPECT_EQ(dataBlocks(drain()),
              (std::vector<ReceivedBlock>{{0, 16, {2}}, {0, 18, {9}}, {0, 17, {8}}, {0, 16, {3}}}));
}

// Here the FeatureRequest sits between the two values, so both stay. It does not show in the
// expected list because dataBlocks drops service blocks.
TEST_F(FramingTest, ServiceMessageIsABarrierToMerging) {
    declare(0, 0, 1, StreamBlock::Type::State);
    ASSERT_TRUE(send(0, 0, {1}));
    ASSERT_TRUE(sendService(0, FeatureRequest, {1}));
    ASSERT_TRUE(send(0, 0, {2}));
    EXPECT_EQ(dataBlocks(drain()), (std::vector<ReceivedBlock>{{0, 16, {1}}, {0, 16, {2}}}));
}

// A full header is the node and the stream id, two bytes; a compressed one is the stream id with
// the top bit set, 0x80 | 16 = 0x90, and leaves the node to be taken from the block before. The
// FeatureRequest turns compression on.
TEST_F(FramingTest, CompressedHeadersFollowTheSameNodeOnly) {
    declare(0, 0, 1, StreamBlock::Type::Event);
    declare(1, 0, 1, StreamBlock::Type::Event);
    ASSERT_TRUE(sendService(0, FeatureRequest, {0}));
    drain();  // node 1's declaration went last
    ASSERT_TRUE(send(0, 0, {0xA1}));
    ASSERT_TRUE(send(0, 0, {0xA2}));
    EXPECT_EQ(drain(), (std::vector<uint8_t>{0, 16, 0xA1, 0x90, 0xA2}));

    // Node 1's block comes between node 0's, so 0xA3 needs its node byte again and 0xA4 can go
    // without.
    ASSERT_TRUE(send(1, 0, {0xB1}));
    EXPECT_EQ(drain(), (std::vector<uint8_t>{1, 16, 0xB1}));
    ASSERT_TRUE(send(0, 0, {0xA3}));
    ASSERT_TRUE(send(0, 0, {0xA4}));
    EXPECT_EQ(drain(), (std::vector<uint8_t>{0, 16, 0xA3, 0x90, 0xA4}));
}

// There is no earlier block to take the node from. Node 0 is the telling case, as a remembered
// node that began as 0 would wrongly match it.
TEST_F(FramingTest, FirstBlockOfALinkHasAFullHeader) {
    ASSERT_TRUE(sendService(0, FeatureRequest, {0}));
    EXPECT_EQ(drain(), (std::vector<uint8_t>{0, FeatureRequest, 0}));
}

// Each block takes 4 bytes, so a 5-byte transfer has one left, too few for a 2-byte header.
// getData returns 4 and the second block opens the next transfer.
TEST_F(FramingTest, BlockNeverStartsInTheLastByteOfATransfer) {
    declare(0, 0, 2, StreamBlock::Type::Event);
    drain();
    ASSERT_TRUE(send(0, 0, {1, 2}));
    ASSERT_TRUE(send(0, 0, {3, 4}));
    std::vector<uint8_t> buffer(5);
    ASSERT_EQ(blender.getData(buffer.data(), 5), 4u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), (std::vector<uint8_t>{0, 16, 1, 2}));
    EXPECT_EQ(drain(), (std::vector<uint8_t>{0, 16, 3, 4}));
}

// One-byte payloads keep the data ring far from full, so the packet count is the limit met here.
// Draining the Broadcast first leaves room for 63 data packets.
TEST_F(FramingTest, The64thWaitingPacketIsRefused) {
    declare(0, 0, 1, StreamBlock::Type::Event);
    drain();
    for (int k = 0; k < 63; ++k) ASSERT_TRUE(send(0, 0, {static_cast<uint8_t>(k)})) << k;
    EXPECT_FALSE(send(0, 0, {63}));
    EXPECT_EQ(dataBlocks(drain()).size(), 63u);
    EXPECT_TRUE(send(0, 0, {64}));
}

// Sixteen payloads take 4080 of the 4096 bytes and the 16 left cannot hold another 255. That is
// well below 63 packets, so the ring is what refuses.
TEST_F(FramingTest, FullDataRingRefusesAndRecovers) {
    declare(0, 0, 255, StreamBlock::Type::Event);
    drain();
    const std::vector<uint8_t> payload(255, 5);
    int accepted = 0;
    while (send(0, 0, payload)) ++accepted;
    EXPECT_EQ(accepted, 4096 / 255);
    EXPECT_EQ(dataBlocks(drain()).size(), static_cast<size_t>(accepted));
    EXPECT_TRUE(send(0, 0, payload));
}

// Each case breaks one rule and must leave both the queue and the declared size of stream 16 as
// they were. Stream 17 gets the 4 bytes that stream 16 would accept, so the missing declaration
// alone makes it fail.
TEST_F(FramingTest, CallerErrorsAreRefusedAndChangeNothing) {
    declare(0, 0, 4, StreamBlock::Type::Event);
    drain();
    std::vector<uint8_t> status(17, 0);
    status[16] = 4;  // no such task status
    const struct {
        const char* what;
        uint8_t id;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"Connect of the wrong size", Connect, std::vector<uint8_t>(7)},
        {"StatusTask status above Fail", StatusTask, status},
        {"Broadcast at position 30", Broadcast, broadcast(30, 1, StreamBlock::Type::Event)},
        {"Bind from the host", 0, std::vector<uint8_t>(13)},
        {"ConnectResponse from the host", 2, std::vector<uint8_t>(20)},
        {"Disconnect from the host", 3, {}},
        {"undeclared data stream", 17, std::vector<uint8_t>(4)},
        {"data of another size than declared", 16, std::vector<uint8_t>(3)},
        {"stream id past the last position", 46, std::vector<uint8_t>(4)},
    };
    for (const auto& c : cases) EXPECT_FALSE(sendService(0, c.id, c.payload)) << c.what;
    EXPECT_FALSE(queue(0).handleData(16, nullptr, 4));
    EXPECT_EQ(queue(0).queuedPackets(), 0u);
    EXPECT_EQ(queue(0).getRealSize(16), 4u);
    EXPECT_THROW(queue(0).getRealSize(17), std::runtime_error);
}

// The status is byte 16 of the 17-byte payload. After a status of 2 the size lookup throws and
// data of the size that was right before is refused.
TEST_F(FramingTest, StatusOtherThanRunClearsTheDeclarations) {
    declare(0, 0, 4, StreamBlock::Type::Event);
    std::vector<uint8_t> status(17, 0);
    status[16] = 1;  // Run keeps them
    ASSERT_TRUE(sendService(0, StatusTask, status));
    EXPECT_EQ(queue(0).getRealSize(16), 4u);
    status[16] = 2;  // Finished
    ASSERT_TRUE(sendService(0, StatusTask, status));
    EXPECT_THROW(queue(0).getRealSize(16), std::runtime_error);
    EXPECT_FALSE(send(0, 0, {1, 2, 3, 4}));
}

// A reset hands each node's receive stream an empty Disconnect, stream 3, and discards what was
// waiting. Until a Connect is queued, writes return true but leave nothing on the wire. The
// declaration outlives the reset: {4} is taken without a new Broadcast.
TEST_F(FramingTest, ResetDisconnectsNodesAndDropsUntilConnect) {
    declare(0, 0, 1, StreamBlock::Type::Event);
    declare(1, 0, 1, StreamBlock::Type::Event);
    ASSERT_TRUE(sendService(0, FeatureRequest, {0}));
    ASSERT_TRUE(send(0, 0, {1}));
    drain();
    ASSERT_TRUE(send(0, 0, {2}));  // still queued when the link fails

    blender.resetConnection();
    EXPECT_EQ(sync.received, (std::vector<ReceivedBlock>{{0, 3, {}}, {1, 3, {}}}));
    EXPECT_TRUE(send(0, 0, {3}));  // dropped, not refused
    EXPECT_EQ(queue(0).getState(), StreamBlender::Stopped);
    EXPECT_TRUE(drain().empty());

    ASSERT_TRUE(sendService(0, Connect, std::vector<uint8_t>(8, 0x11)));
    ASSERT_TRUE(send(0, 0, {4}));
    EXPECT_EQ(queue(0).getState(), StreamBlender::Active);
    // Compression was switched off by the reset: full headers throughout.
    EXPECT_EQ(drain(), (std::vector<uint8_t>{0, Connect, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0, 16, 4}));
}

// Counts the link's wake-ups and tells whether the link lock was held during one of them.
class WakeRecorder final : public IDataUpdateListener {
public:
    // Runs inside the write that caused the wake-up, on the caller's thread. The probe clears
    // itself, so just one wake-up pays for the wait.
    void onDataUpdate() override {
        ++wakes;
        if (!probe) return;
        probe = false;
        // Another thread takes the link lock: it gets it within the wait unless this caller holds it.
        _taker = std::thread([this] {
            Kestrovanix::Threading::CriticalSectionLock lock;
            _taken = true;
        });
        // The wait needs an end: if the caller holds the lock, the other thread cannot get it
        // before this method returns. Joining here would hang for the same reason, so that is left
        // to joinProbe.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!_taken && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        heldByCaller = !_taken;
    }
    // Call it after the probed write has returned and let go of the lock. It must run before the
    // recorder dies, because destroying a thread that is still joinable ends the program.
    void joinProbe() {
        if (_taker.joinable()) _taker.join();
    }

    int wakes = 0;
    // Set before a write to have its wake-up test the lock.
    bool probe = false;
    bool heldByCaller = false;

private:
    std::thread _taker;
    // Atomic because the taker thread sets it while onDataUpdate polls it.
    std::atomic<bool> _taken{false};
};

// The wake-up of the write thread follows a write that queued or merged data, never a refused
// or dropped one, and comes under the link lock: PhysicalDevice clears the listener under that
// lock, so no wake-up reaches a transmitter being destroyed.
TEST_F(FramingTest, AWakeUpFollowsAQueuedOrMergedWriteUnderTheLinkLock) {
    WakeRecorder recorder;
    blender.setDataUpdateListener(&recorder);
    declare(0, 0, 2, StreamBlock::Type::State);
    declare(0, 1, 1, StreamBlock::Type::Event);
    EXPECT_EQ(recorder.wakes, 2);  // the Broadcasts were queued

    recorder.probe = true;
    ASSERT_TRUE(send(0, 1, {1}));  // queued
    recorder.joinProbe();
    EXPECT_EQ(recorder.wakes, 3);
    EXPECT_TRUE(recorder.heldByCaller);

    // One wake-up for the queued value and one for the merged one bring the count from 3 to 5,
    // where it stays for the rest of the test.
    ASSERT_TRUE(send(0, 0, {1, 2}));  // queued
    ASSERT_TRUE(send(0, 0, {3, 4}));  // merged into the waiting value
    EXPECT_EQ(recorder.wakes, 5);
    EXPECT_FALSE(send(0, 0, {5}));  // refused: another size than declared
    EXPECT_FALSE(send(0, 2, {5}));  // refused: undeclared
    EXPECT_FALSE(sendService(0, Services::id(Services::SupportedId::Bind), std::vector<uint8_t>(13)));  // device only
    EXPECT_EQ(recorder.wakes, 5);

    blender.resetConnection();
    EXPECT_TRUE(send(0, 1, {2}));  // dropped while the link is down
    EXPECT_EQ(recorder.wakes, 5);
    // The recorder is a local and dies before the fixture's blender, which must not keep a pointer
    // to it.
    blender.setDataUpdateListener(nullptr);
}

// The loop in drain relies on this zero to stop.
TEST_F(FramingTest, NoNodesNoData) {
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(blender.getData(buffer.data(), buffer.size()), 0u);
}

// Random payload sizes and transfer sizes over many rounds: every payload arrives whole and in
// order, whichever way the data ring's two regions are laid out at the time.
TEST_F(FramingTest, DataRingKeepsEveryPayloadWholeAndInOrder) {
    // A fixed seed gives the same sizes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (uint8_t position = 0; position < 8; ++position) {
        // Sizes run from 1 to 253 in steps of 36, which still fits the size byte.
        declare(0, position, static_cast<uint8_t>(1 + position * 36), StreamBlock::Type::Event);
    }
    std::vector<ReceivedBlock> expected;
    std::vector<uint8_t> wire;
    std::vector<uint8_t> buffer(512);
    uint8_t counter = 0;
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
        for (int k = random() % 6; k > 0; --k) {
            const uint8_t position = random() % 8;
            // The fill byte moves on for refused payloads too, so neighbouring payloads differ and
            // a lost, swapped or wrongly kept one shows up. The streams are Events, which do not
            // merge, so one list holds the order across them.
            std::vector<uint8_t> payload(sizes[{0, static_cast<uint8_t>(16 + position)}], ++counter);
            if (send(0, position, payload)) {
                expected.push_back({0, static_cast<uint8_t>(16 + position), payload});
            } else {
                ++refused;
            }
        }
        // Transfers of 1 to 512 bytes cut blocks at changing places and let the ring fill in some
        // rounds.
        const size_t n = blender.getData(buffer.data(), 1 + random() % buffer.size());
        wire.insert(wire.end(), buffer.begin(), buffer.begin() + n);
    }
    const auto rest = drain();
    wire.insert(wire.end(), rest.begin(), rest.end());
    // Guards against a run that passes because hardly anything was sent.
    EXPECT_GT(expected.size(), 500u);
    EXPECT_GT(refused, 0);  // the ring ran full at times
    EXPECT_EQ(dataBlocks(wire), expected);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test

/*
 * Feeds raw link bytes to BlockCutter and compares the blocks that reach the recording streams.
 * Valid input comes from the simulator's encoder or is written by hand, and is cut into chunks in
 * different ways to show that parser state survives between calls. Bad input falls into two
 * groups: some throws and fails the link, some is counted as refused and skipped.
 */
#include "RecordingLink.h"

#include <kestrovanix/devicenetwork/link/BlockCutter.h>
#include <kestrovanix/sim/BlockCodec.h>

#include <gtest/gtest.h>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

// A fresh link end: node table, cutter and what the node streams received.
struct Receiver {
    // Streams 16, 17 and 18 are declared with 5, 0 and 255 payload bytes, covering the empty and
    // the longest block. The members below refer to one another, so their declaration order
    // matters.
    Receiver() { sync.dataSizes = {{16, 5}, {17, 0}, {18, 255}}; }

    void feed(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
        cutter.feed(bytes.data() + from, to - from);
    }

    RecordingSync sync;
    InDeviceBlender blender{sync};
    BlockCutter cutter{blender};
};

// The bytes step by 3 and wrap at 256, so a shifted or shortened payload does not compare equal.
std::vector<uint8_t> filled(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(seed + k * 3);
    return bytes;
}

// A stream with full and compressed headers, three nodes (127 among them), empty and
// longest payloads, written by the simulated tracker's encoder.
struct Stream {
    Stream() {
        add(0, 0, filled(13, 1), false);
        add(0, 16, filled(5, 2), true);
        add(1, 2, filled(20, 3), true);  // another node: full header all the same
        add(1, 18, filled(255, 4), true);
        add(127, 17, {}, false);
        add(127, 16, filled(5, 5), true);
        add(127, 3, {}, true);
        add(0, 7, {0}, false);
        add(0, 5, filled(16, 6), true);
    }
    void add(uint8_t node, uint8_t stream, std::vector<uint8_t> payload, bool compress) {
        // The encoder must see the payload before the next line moves it into the expected list.
        encoder.append(bytes, node, stream, payload, compress);
        blocks.push_back({node, stream, std::move(payload)});
    }
    Sim::BlockEncoder encoder;
    std::vector<uint8_t> bytes;
    std::vector<ReceivedBlock> blocks;
};

TEST(BlockCutterTest, SameBlocksWhateverTheChunks) {
    const Stream stream;
    {
        Receiver all;
        all.feed(stream.bytes, 0, stream.bytes.size());
        EXPECT_EQ(all.sync.received, stream.blocks);
    }
    {
        Receiver bytewise;
        for (size_t k = 0; k < stream.bytes.size(); ++k) bytewise.feed(stream.bytes, k, k + 1);
        EXPECT_EQ(bytewise.sync.received, stream.blocks);
    }
    // Tries each cut position, both ends included, so headers and payloads are split everywhere
    // and an empty chunk is fed as well.
    for (size_t split = 0; split <= stream.bytes.size(); ++split) {
        Receiver twoChunks;
        twoChunks.feed(stream.bytes, 0, split);
        twoChunks.feed(stream.bytes, split, stream.bytes.size());
        ASSERT_EQ(twoChunks.sync.received, stream.blocks) << "split at " << split;
    }
}

TEST(BlockCutterTest, CompressedHeaderFirstGoesToNodeZero) {
    Receiver receiver;
    // 0x87 is a one-byte header for stream 7 that reuses the current node, which is 0 at the
    // start. Then 5, 7 is a full header that switches to node 5.
    const std::vector<uint8_t> bytes{0x80 | 7, 0, 5, 7, 1};
    receiver.feed(bytes, 0, bytes.size());
    EXPECT_EQ(receiver.sync.received, (std::vector<ReceivedBlock>{{0, 7, {0}}, {5, 7, {1}}}));
}

// The limit is on how many nodes appear, not on their numbers: node 127 is accepted in the stream
// above. Here nodes 0 to 126 deliver their blocks, and the next new one throws.
TEST(BlockCutterTest, A128thNodeIndexFailsTheLink) {
    Receiver receiver;
    std::vector<uint8_t> bytes;
    for (unsigned node = 0; node < 128; ++node) {
        bytes.insert(bytes.end(), {static_cast<uint8_t>(node), 7, 0});
    }
    EXPECT_THROW(receiver.feed(bytes, 0, bytes.size()), std::runtime_error);
    EXPECT_EQ(receiver.sync.received.size(), 127u);
}

// The receiver declares sizes for 16 to 18 only. Without a size the cutter cannot find where the
// block ends, so it cannot go on.
TEST(BlockCutterTest, UndeclaredDataStreamFailsTheLink) {
    for (uint8_t stream : {19, 45, 46, 127}) {
        Receiver receiver;
        const std::vector<uint8_t> bytes{0, stream, 1, 2, 3};
        EXPECT_THROW(receiver.feed(bytes, 0, bytes.size()), std::runtime_error) << int(stream);
    }
}

TEST(BlockCutterTest, DeclaredSizeAboveABlockFailsTheLink) {
    Receiver receiver;
    // One more than the 255 that stream 18 uses successfully.
    receiver.sync.dataSizes[19] = 256;
    const std::vector<uint8_t> bytes{0, 19, 1, 2, 3};
    EXPECT_THROW(receiver.feed(bytes, 0, bytes.size()), std::runtime_error);
}

TEST(BlockCutterTest, RefusedBlockIsSkippedAndTheStreamGoesOn) {
    Receiver receiver;
    std::vector<uint8_t> bytes{0, 1};  // Connect from a device
    // Header and eight filler bytes make up the refused block. The first chunk ends at byte 5, so
    // three filler bytes are skipped in one call and five in the next.
    bytes.resize(10, 0xEE);
    bytes.insert(bytes.end(), {0, 7, 4, 0x80 | 9, 0x80 | 7, 5});
    receiver.feed(bytes, 0, 5);
    receiver.feed(bytes, 5, bytes.size());
    EXPECT_EQ(receiver.sync.received, (std::vector<ReceivedBlock>{{0, 7, {4}}, {0, 7, {5}}}));
    // The second refusal is 0x89, stream 9, which has no payload here; the following 0x87 must be
    // read as a header again.
    EXPECT_EQ(receiver.cutter.refusedBlocks(), 2u);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test

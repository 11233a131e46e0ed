/*
 * Checks both directions of the block codec: the bytes an encoder appends, and the blocks a cutter
 * recovers from raw bytes. The cutter must be told the length of a data block from outside, so the
 * tests give it a small lookup function and collect its callbacks in a list that can be compared.
 * A compressed header names no node, so encoder and cutter each depend on the block before it.
 */
#include "kestrovanix/sim/BlockCodec.h"

#include <gtest/gtest.h>

namespace Kestrovanix::Sim {
namespace {

struct Seen {
    uint8_t node;
    uint8_t stream;
    // A copy of the bytes, so a result can still be compared once the fed piece is gone.
    Bytes payload;
    bool operator==(const Seen&) const = default;
};

// Node 3 declares data stream 16 (position 0) with 4 bytes; node 5 nothing.
std::optional<size_t> sizes(uint8_t node, uint8_t stream) {
    if (node == 3 && stream == 16) return 4;
    return std::nullopt;
}

std::vector<Seen> cut(BlockCutter& cutter, ByteView bytes) {
    std::vector<Seen> seen;
    cutter.feed(bytes, [&](const Block& b) {
        seen.push_back({b.node, b.stream, Bytes(b.payload.begin(), b.payload.end())});
    });
    return seen;
}

// A full header is node then stream, so Disconnect (stream 3) of node 5 is 05 03. The compressed
// form is the single byte 0x80 | 3 = 83, which follows the feature request 03 07 00.
TEST(BlockCodecTest, CompressedHeaderOnlyAfterABlockOfTheSameNode) {
    BlockEncoder encoder;
    Bytes out;
    const uint8_t feature = 0;
    encoder.append(out, 3, ServiceId::FeatureRequest, ByteView(&feature, 1), true);  // first block: full header
    encoder.append(out, 3, ServiceId::Disconnect, {}, true);                         // same node: compressed
    encoder.append(out, 5, ServiceId::Disconnect, {}, true);                         // other node: full
    encoder.append(out, 5, ServiceId::Disconnect, {}, false);                        // compression off: full
    encoder.reset();
    encoder.append(out, 5, ServiceId::Disconnect, {}, true);  // after reset: full
    EXPECT_EQ(hex(out), "03 07 00 83 05 03 05 03 05 03");
    // The top bit of the first byte marks a compressed header, which leaves 0 to 127 for the node.
    EXPECT_THROW(encoder.append(out, 128, 0, {}, false), std::invalid_argument);
    EXPECT_THROW(encoder.append(out, 1, 16, Bytes(256), false), std::invalid_argument);
}

TEST(BlockCodecTest, EverySplitOffsetGivesTheSameBlocks) {
    // Bind of node 3, a 4-byte data block, a compressed Disconnect, a Connect of node 5.
    const Bytes stream = [] {
        Bytes s{3, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
        s.insert(s.end(), {3, 16, 0xA, 0xB, 0xC, 0xD, 0x83, 5, 1, 1, 2, 3, 4, 5, 6, 7, 8});
        return s;
    }();
    BlockCutter whole(sizes);
    const auto expected = cut(whole, stream);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(expected[1], (Seen{3, 16, {0xA, 0xB, 0xC, 0xD}}));
    EXPECT_EQ(expected[2], (Seen{3, ServiceId::Disconnect, {}}));
    EXPECT_EQ(expected[3].node, 5);

    // The stream has 15 + 6 + 1 + 10 = 32 bytes, so the loops try 33 * 34 / 2 = 561 pairs of cuts,
    // with empty pieces among them.
    for (size_t first = 0; first <= stream.size(); ++first) {
        for (size_t second = first; second <= stream.size(); ++second) {
            BlockCutter cutter(sizes);
            auto seen = cut(cutter, ByteView(stream).first(first));
            auto more = cut(cutter, ByteView(stream).subspan(first, second - first));
            auto rest = cut(cutter, ByteView(stream).subspan(second));
            seen.insert(seen.end(), more.begin(), more.end());
            seen.insert(seen.end(), rest.begin(), rest.end());
            ASSERT_EQ(seen, expected) << "split at " << first << " and " << second;
            EXPECT_EQ(cutter.pendingBytes(), 0u);
        }
    }
}

TEST(BlockCodecTest, StreamsThatCannotBeCutAreErrors) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"undeclared data stream", {5, 16, 1, 2, 3, 4}},
        {"data stream above 45", {3, 46}},
        {"compressed header first", {0x83}},
    };
    for (const auto& c : cases) {
        // A new cutter has seen no node yet, which makes the lone 0x83 an error; after a block of
        // node 3 the same byte is a Disconnect.
        BlockCutter cutter(sizes);
        EXPECT_THROW(cut(cutter, c.bytes), std::runtime_error) << c.name;
    }
}

}  // namespace
}  // namespace Kestrovanix::Sim

#pragma once
// Block framing of one direction of a link: a full header {node index, stream id} or a
// compressed one {stream id | 0x80} that keeps the node index of the previous block.

#include "kestrovanix/sim/Wire.h"

#include <functional>
#include <optional>

namespace Kestrovanix::Sim {

struct Block {
    uint8_t node = 0;
    uint8_t stream = 0;
    ByteView payload;
};

// Writes blocks; remembers the last node index written so it can compress the next header.
class BlockEncoder {
public:
    // compress: the node has header compression on; it applies only after a block of the same node.
    void append(Bytes& out, uint8_t node, uint8_t stream, ByteView payload, bool compress);
    void reset() { lastNode_.reset(); }

private:
    std::optional<uint8_t> lastNode_;
};

// Cuts a byte stream, delivered in arbitrary pieces, into whole blocks.
class BlockCutter {
public:
    // Payload size of a stream of a node, or nullopt when the stream is not declared (the
    // stream cannot be cut any further then).
    using SizeOf = std::function<std::optional<size_t>(uint8_t node, uint8_t stream)>;
    using Sink = std::function<void(const Block&)>;

    explicit BlockCutter(SizeOf sizeOf);

    // Hands every completed block to sink, in order; the sink may change what sizeOf answers
    // for the blocks after it. Throws std::runtime_error when the stream cannot be cut
    // (undeclared stream, compressed header before any block, node index above 127).
    void feed(ByteView bytes, const Sink& sink);
    void reset();
    size_t pendingBytes() const { return pending_.size(); }

private:
    SizeOf sizeOf_;
    Bytes pending_;
    std::optional<uint8_t> node_;
};

}  // namespace Kestrovanix::Sim

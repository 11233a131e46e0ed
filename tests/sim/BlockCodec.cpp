/*
 * Packs blocks of node, stream and payload into a byte stream and cuts such a stream back into
 * blocks. A header takes two bytes, or one when the block belongs to the same node as the block
 * before. Encoder and cutter each remember that node, so the cutter must see the blocks in the
 * order they were appended. The wire carries no payload length: the cutter takes it from
 * serviceSize() for service streams and from the sizeOf callback for the others.
 */
#include "kestrovanix/sim/BlockCodec.h"

#include <stdexcept>

namespace Kestrovanix::Sim {

void BlockEncoder::append(Bytes& out, uint8_t node, uint8_t stream, ByteView payload, bool compress) {
    if (node >= NodeIndexLimit || stream >= CompressedHeaderBit || payload.size() > 255) {
        throw std::invalid_argument("block out of range: node " + std::to_string(node) + " stream " +
                                    std::to_string(stream) + " size " + std::to_string(payload.size()));
    }
    // After a block of node 3, stream 5 of node 3 needs the single byte 5 | CompressedHeaderBit
    // instead of the bytes 3, 5.
    if (compress && lastNode_ == node) {
        out.push_back(stream | CompressedHeaderBit);
    } else {
        out.push_back(node);
        out.push_back(stream);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    lastNode_ = node;
}

BlockCutter::BlockCutter(SizeOf sizeOf) : sizeOf_(std::move(sizeOf)) {
    pending_.reserve(MaxBlockSize);
}

// Forgets the partial block and the node, so the next stream must begin with a full header.
void BlockCutter::reset() {
    pending_.clear();
    node_.reset();
}

void BlockCutter::feed(ByteView bytes, const Sink& sink) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    size_t pos = 0;
    while (pos < pending_.size()) {
        const uint8_t first = pending_[pos];
        const bool compressed = (first & CompressedHeaderBit) != 0;
        const size_t headerSize = compressed ? 1 : 2;
        if (pending_.size() - pos < headerSize) break;
        uint8_t node = 0;
        uint8_t stream = 0;
        if (compressed) {
            if (!node_) throw std::runtime_error("compressed header before any full header");
            node = *node_;
            stream = first & 0x7F;
        } else {
            node = first;
            stream = pending_[pos + 1];
        }
        auto size = stream <= ServiceId::Last ? std::optional<size_t>(serviceSize(stream)) : sizeOf_(node, stream);
        if (!size) {
            throw std::runtime_error("undeclared stream " + std::to_string(stream) + " of node " +
                                     std::to_string(node));
        }
        // The payload is still incomplete: its header stays in pending_ and is read again at the
        // next feed.
        if (pending_.size() - pos < headerSize + *size) break;
        node_ = node;
        // The payload is a view into pending_, valid during this call alone; the sink must copy
        // what it keeps and must not feed or reset this cutter.
        sink(Block{node, stream, ByteView(pending_).subspan(pos + headerSize, *size)});
        pos += headerSize + *size;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace Kestrovanix::Sim

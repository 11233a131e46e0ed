#pragma once
// Cuts the received byte stream of a link, arriving in chunks of any size, into blocks and
// hands each to its node's receive stream. A block is delivered in place from the chunk;
// only a block cut by a chunk boundary is carried over in a 257-byte buffer.

#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>
#include <kestrovanix/devicenetwork/link/Services.h>

#include <array>

namespace Kestrovanix::DeviceNetwork {

class BlockCutter {
public:
    explicit BlockCutter(IDeviceBlender& blender) : _blender(blender) {}

    // Delivers every block that the chunk completes; the count of bytes consumed (all of them).
    // Throws when the stream cannot be cut any further (a node index the link has no room for,
    // an undeclared data stream): the link must fail then.
    size_t feed(const uint8_t* chunk, size_t size);
    // After a link reset: an unfinished block is forgotten.
    void reset() { _carried = 0; }

    // Blocks that their node stream refused (and that were skipped).
    uint64_t refusedBlocks() const { return _refused; }

private:
    struct Header {
        size_t length = 0;  // 0: the second byte of a full header is still missing
        uint8_t streamId = 0;
    };

    Header _readHeader(const uint8_t* bytes, size_t available);
    // The payload size of the block, asking the node stream for data streams.
    size_t _payloadSize(IStreamBlender& stream, uint8_t streamId) const;
    void _deliver(IStreamBlender& stream, uint8_t streamId, const uint8_t* payload, size_t size);
    // Completes the carried block from the chunk; the bytes taken.
    size_t _continueCarried(const uint8_t* chunk, size_t size);
    void _carry(const uint8_t* bytes, size_t size, size_t needed);

    IDeviceBlender& _blender;
    std::array<uint8_t, Services::MaxBlockSize> _carryBuffer{};
    size_t _carried = 0;
    size_t _needed = 0;
    uint8_t _nodeIndex = 0;  // of the previous block; a compressed header keeps it
    uint64_t _refused = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

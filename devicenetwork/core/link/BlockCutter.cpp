/*
 * Cuts a byte stream that arrives in chunks of any size into blocks of header and payload, and
 * hands each block to the stream blender of its node. feed first completes a block left over from
 * earlier chunks, then cuts straight from the new chunk and copies an incomplete tail into
 * _carryBuffer. The carried bytes and the current node index live on between calls, so chunks must
 * be fed in order of arrival.
 */
#include <kestrovanix/devicenetwork/link/BlockCutter.h>

#include <kestrovanix/devicenetwork/core/Log.h>

#include <algorithm>
#include <cstring>

namespace Kestrovanix::DeviceNetwork {

size_t BlockCutter::feed(const uint8_t* chunk, size_t size) {
    size_t position = _carried > 0 ? _continueCarried(chunk, size) : 0;
    // Still carrying means the whole chunk went into the unfinished block, so nothing is left to
    // cut.
    if (_carried > 0) return size;
    while (position < size) {
        const uint8_t* block = chunk + position;
        const size_t available = size - position;
        const Header header = _readHeader(block, available);
        if (header.length == 0) {
            _carry(block, available, 2);
            break;
        }
        IStreamBlender& stream = _blender.getAbstractStreamBlender(_nodeIndex);
        const size_t payload = _payloadSize(stream, header.streamId);
        if (available < header.length + payload) {
            _carry(block, available, header.length + payload);
            break;
        }
        _deliver(stream, header.streamId, block + header.length, payload);
        position += header.length + payload;
    }
    return size;
}

size_t BlockCutter::_continueCarried(const uint8_t* chunk, size_t size) {
    size_t position = 0;
    for (;;) {
        // Takes no more than the block needs, leaving the next block in the chunk. With one header
        // byte carried, _needed is 2; the next byte completes the header, a 10-byte payload raises
        // _needed to 12, and the loop takes those 10.
        const size_t take = std::min(_needed - _carried, size - position);
        std::memcpy(_carryBuffer.data() + _carried, chunk + position, take);
        _carried += take;
        position += take;
        if (_carried < _needed) return position;
        const Header header = _readHeader(_carryBuffer.data(), _carried);
        IStreamBlender& stream = _blender.getAbstractStreamBlender(_nodeIndex);
        const size_t payload = _payloadSize(stream, header.streamId);
        if (_carried < header.length + payload) {
            _needed = header.length + payload;
            continue;
        }
        // Cleared before delivery, so an exception from the handler does not leave a finished
        // block marked as carried.
        _carried = 0;
        _deliver(stream, header.streamId, _carryBuffer.data() + header.length, payload);
        return position;
    }
}

// A one-byte header names no node: its block belongs to the node of the last two-byte header,
// which _nodeIndex remembers. Length 0 means the second byte has not arrived.
BlockCutter::Header BlockCutter::_readHeader(const uint8_t* bytes, size_t available) {
    if ((bytes[0] & Services::CompressedHeaderBit) != 0) {
        return {1, static_cast<uint8_t>(bytes[0] & ~Services::CompressedHeaderBit)};
    }
    if (available < 2) return {};
    _nodeIndex = bytes[0];
    return {2, bytes[1]};
}

// The header holds no length, so the size follows from the stream id alone; a wrong size would
// shift every later block.
size_t BlockCutter::_payloadSize(IStreamBlender& stream, uint8_t streamId) const {
    const size_t size =
        Services::isServiceId(streamId) ? Services::serviceSize(streamId) : stream.getRealSize(streamId);
    // A block carries at most 255 payload bytes; a larger declared size cannot be cut in step.
    if (size > Services::MaxPayloadSize) {
        throw std::runtime_error(
            fmt::format("Block size above {}: stream {} declares {}", Services::MaxPayloadSize, streamId, size));
    }
    return size;
}

void BlockCutter::_deliver(IStreamBlender& stream, uint8_t streamId, const uint8_t* payload, size_t size) {
    // The block's length is known, so the stream stays in step: skip it and go on.
    if (!stream.handleData(streamId, payload, size)) {
        ++_refused;
        Log::getLogger()->warn("Block refused: node {} stream {} size {}", _nodeIndex, streamId, size);
    }
}

// Callers pass size below needed, which keeps _needed - _carried in _continueCarried from
// wrapping.
void BlockCutter::_carry(const uint8_t* bytes, size_t size, size_t needed) {
    std::memcpy(_carryBuffer.data(), bytes, size);
    _carried = size;
    _needed = needed;
}

}  // namespace Kestrovanix::DeviceNetwork

#include <kestrovanix/devicenetwork/link/BlockCutter.h>

#include <kestrovanix/devicenetwork/core/Log.h>

#include <algorithm>
#include <cstring>

namespace Kestrovanix::DeviceNetwork {

size_t BlockCutter::feed(const uint8_t* chunk, size_t size) {
    size_t position = carried_ > 0 ? continueCarried_(chunk, size) : 0;
    if (carried_ > 0) return size;
    while (position < size) {
        const uint8_t* block = chunk + position;
        const size_t available = size - position;
        const Header header = readHeader_(block, available);
        if (header.length == 0) {
            carry_(block, available, 2);
            break;
        }
        IStreamBlender& stream = blender_.getAbstractStreamBlender(nodeIndex_);
        const size_t payload = payloadSize_(stream, header.streamId);
        if (available < header.length + payload) {
            carry_(block, available, header.length + payload);
            break;
        }
        deliver_(stream, header.streamId, block + header.length, payload);
        position += header.length + payload;
    }
    return size;
}

size_t BlockCutter::continueCarried_(const uint8_t* chunk, size_t size) {
    size_t position = 0;
    for (;;) {
        const size_t take = std::min(needed_ - carried_, size - position);
        std::memcpy(carryBuffer_.data() + carried_, chunk + position, take);
        carried_ += take;
        position += take;
        if (carried_ < needed_) return position;
        const Header header = readHeader_(carryBuffer_.data(), carried_);
        IStreamBlender& stream = blender_.getAbstractStreamBlender(nodeIndex_);
        const size_t payload = payloadSize_(stream, header.streamId);
        if (carried_ < header.length + payload) {
            needed_ = header.length + payload;
            continue;
        }
        carried_ = 0;
        deliver_(stream, header.streamId, carryBuffer_.data() + header.length, payload);
        return position;
    }
}

BlockCutter::Header BlockCutter::readHeader_(const uint8_t* bytes, size_t available) {
    if ((bytes[0] & Services::CompressedHeaderBit) != 0) {
        return {1, static_cast<uint8_t>(bytes[0] & ~Services::CompressedHeaderBit)};
    }
    if (available < 2) return {};
    nodeIndex_ = bytes[0];
    return {2, bytes[1]};
}

size_t BlockCutter::payloadSize_(IStreamBlender& stream, uint8_t streamId) const {
    const size_t size =
        Services::isServiceId(streamId) ? Services::serviceSize(streamId) : stream.getRealSize(streamId);
    // A block carries at most 255 payload bytes; a larger declared size cannot be cut in step.
    if (size > Services::MaxPayloadSize) {
        throw std::runtime_error(
            fmt::format("Block size above {}: stream {} declares {}", Services::MaxPayloadSize, streamId, size));
    }
    return size;
}

void BlockCutter::deliver_(IStreamBlender& stream, uint8_t streamId, const uint8_t* payload, size_t size) {
    // The block's length is known, so the stream stays in step: skip it and go on.
    if (!stream.handleData(streamId, payload, size)) {
        ++refused_;
        Log::getLogger()->warn("Block refused: node {} stream {} size {}", nodeIndex_, streamId, size);
    }
}

void BlockCutter::carry_(const uint8_t* bytes, size_t size, size_t needed) {
    std::memcpy(carryBuffer_.data(), bytes, size);
    carried_ = size;
    needed_ = needed;
}

}  // namespace Kestrovanix::DeviceNetwork

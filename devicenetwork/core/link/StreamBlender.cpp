#include <kestrovanix/devicenetwork/link/StreamBlender.h>

#include <kestrovanix/contract/Runtime.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Kestrovanix::DeviceNetwork {

using Services::SupportedId;
using Services::detail::ServiceBroadcastData;
using Services::detail::ServiceStatusTaskData;
using Threading::CriticalSectionLock;

StreamBlender::StreamBlender(uint8_t nodeIndex, IDataUpdateListener* listener)
    : nodeIndex_(nodeIndex), listener_(listener) {}

bool StreamBlender::handleData(uint8_t streamId, const uint8_t* payload, size_t size) {
    CriticalSectionLock lock;
    if (size > 0 && payload == nullptr) return false;
    const Outcome outcome = Services::isServiceId(streamId) ? enqueueService_(streamId, payload, size)
                                                            : enqueueData_(streamId, payload, size);
    // A dropped write changes nothing, so a stopped link is not woken.
    if (outcome == Outcome::Queued && listener_ != nullptr) listener_->onDataUpdate();
    return outcome != Outcome::Refused;
}

StreamBlender::Outcome StreamBlender::enqueueService_(uint8_t id, const uint8_t* payload, size_t size) {
    if (size != Services::serviceSize(id)) return Outcome::Refused;
    const bool active = state_.load(std::memory_order_relaxed) == Active;
    switch (static_cast<SupportedId>(id)) {
        case SupportedId::Bind:
        case SupportedId::ConnectResponse:
        case SupportedId::Disconnect:
            return Outcome::Refused;  // only devices send these
        case SupportedId::Connect:
            state_.store(Active, std::memory_order_relaxed);
            return queue_(id, payload, size);
        case SupportedId::StatusTask: {
            const auto status = ServiceStatusTaskData::decode(payload);
            if (!status.statusKnown()) return Outcome::Refused;
            if (!active) return Outcome::Dropped;
            // Side effects only once the message is sure to be queued.
            const auto slot = prepare_(size);
            if (!slot) return Outcome::Refused;
            if (status.status != ServiceStatusTaskData::TaskStatus::Run) clearDeclarations_();
            commit_(*slot, id, payload, size);
            return Outcome::Queued;
        }
        case SupportedId::Broadcast: {
            const auto record = ServiceBroadcastData::decode(payload);
            const bool stored = !record.hostToDevice();
            if (stored && record.id >= Services::StreamPositions) return Outcome::Refused;
            if (!active) return Outcome::Dropped;
            const auto slot = prepare_(size);
            if (!slot) return Outcome::Refused;
            if (stored) {
                declarations_[record.id] = record;
                declaredMask_ |= 1u << record.id;
            }
            commit_(*slot, id, payload, size);
            return Outcome::Queued;
        }
        case SupportedId::FeatureRequest:
            if (!active) return Outcome::Dropped;
            // On at once: the request itself may already leave with a compressed header.
            if (payload[0] == static_cast<uint8_t>(Services::detail::Features::HeaderCompression)) compression_ = true;
            return queue_(id, payload, size);
        default:
            return active ? queue_(id, payload, size) : Outcome::Dropped;
    }
}

StreamBlender::Outcome StreamBlender::enqueueData_(uint8_t id, const uint8_t* payload, size_t size) {
    if (id > Services::LastDataStream) return Outcome::Refused;
    if (state_.load(std::memory_order_relaxed) != Active) return Outcome::Dropped;
    const uint8_t position = id - Services::FirstDataStream;
    // The device cuts this stream by the declared size: any other size would desynchronise it.
    if (!declared_(position) || declarations_[position].size != size) return Outcome::Refused;
    if (declarations_[position].type() == Interop::StreamBlock::Type::State) {
        if (const auto merged = coalesceState_(id, payload, size)) return *merged;
    }
    return queue_(id, payload, size);
}

std::optional<StreamBlender::Outcome> StreamBlender::coalesceState_(uint8_t id, const uint8_t* payload, size_t size) {
    const uint32_t position = id - Services::FirstDataStream;
    for (uint32_t index = head_; index != tail_;) {
        index = (index + PacketEntries - 1) % PacketEntries;
        Packet& packet = packets_[index];
        if (packet.id == id) {
            if (index == tail_ && progress_ != 0) continue;  // half sent: the new value goes behind it
            if (packet.size != size) return Outcome::Refused;
            if (size > 0) std::memcpy(packet.data, payload, size);
            return Outcome::Queued;
        }
        if (Services::isServiceId(packet.id)) return std::nullopt;
        const uint8_t other = packet.id - Services::FirstDataStream;
        if (!declared_(other)) return std::nullopt;
        const auto& record = declarations_[other];
        if (record.type() == Interop::StreamBlock::Type::Event && (record.completeList() >> position & 1u) != 0) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

StreamBlender::Outcome StreamBlender::queue_(uint8_t id, const uint8_t* payload, size_t size) {
    const auto slot = prepare_(size);
    if (!slot) return Outcome::Refused;
    commit_(*slot, id, payload, size);
    return Outcome::Queued;
}

std::optional<uint8_t*> StreamBlender::prepare_(size_t size) {
    if (queuedPackets() >= MaxQueuedPackets) return std::nullopt;
    if (size == 0) return nullptr;
    uint8_t* slot = reserve_(size);
    if (slot == nullptr) return std::nullopt;
    return slot;
}

void StreamBlender::commit_(uint8_t* slot, uint8_t id, const uint8_t* payload, size_t size) {
    if (size > 0) std::memcpy(slot, payload, size);
    packets_[head_] = {slot, id, static_cast<uint8_t>(size)};
    head_ = (head_ + 1) % PacketEntries;
}

uint8_t* StreamBlender::reserve_(size_t size) {
    Region& write = regions_[writeRegion_];
    Region& other = regions_[1 - writeRegion_];
    size_t limit = write.end < other.end ? other.start : DataBytes;
    if (write.end + size <= limit) {
        uint8_t* slot = &data_[write.end];
        write.end += static_cast<uint32_t>(size);
        return slot;
    }
    // A second region may start only once the older one is the one being read.
    if (writeRegion_ != readRegion_) return nullptr;
    limit = other.end < write.end ? write.start : DataBytes;
    if (other.end + size > limit) return nullptr;
    uint8_t* slot = &data_[other.end];
    other.end += static_cast<uint32_t>(size);
    writeRegion_ = 1 - writeRegion_;
    return slot;
}

StreamBlender::Turn StreamBlender::fill(uint8_t* out, size_t capacity, bool compressFirst, int64_t limit) {
    Turn turn;
    bool compress = compressFirst;
    int64_t completed = 0;
    while (tail_ != head_) {
        const Packet& packet = packets_[tail_];
        if (progress_ == 0) {
            // A block never starts in the last byte, even with a one-byte header.
            if (capacity - turn.written < 2) {
                turn.finished = false;
                break;
            }
            if (compress) {
                out[turn.written++] = packet.id | Services::CompressedHeaderBit;
            } else {
                out[turn.written++] = nodeIndex_;
                out[turn.written++] = packet.id;
            }
            progress_ = 1;
        }
        const size_t sent = progress_ - 1;
        const size_t count = std::min<size_t>(packet.size - sent, capacity - turn.written);
        if (count > 0) std::memcpy(out + turn.written, packet.data + sent, count);
        turn.written += count;
        progress_ += static_cast<uint32_t>(count);
        if (progress_ - 1 < packet.size) {
            turn.finished = false;
            break;
        }
        releaseOldest_();
        compress = compression_;
        if (limit >= 0 && ++completed >= limit) break;
    }
    if (tail_ == head_) clearQueue_();
    return turn;
}

void StreamBlender::releaseOldest_() {
    const Packet& packet = packets_[tail_];
    if (packet.size > 0) {
        if (regions_[readRegion_].end - regions_[readRegion_].start < packet.size) readRegion_ = 1 - readRegion_;
        Region& read = regions_[readRegion_];
        read.start += packet.size;
        if (read.start == read.end) read = {};
    }
    tail_ = (tail_ + 1) % PacketEntries;
    progress_ = 0;
}

void StreamBlender::clearQueue_() {
    tail_ = head_ = 0;
    progress_ = 0;
    regions_ = {};
    writeRegion_ = readRegion_ = 0;
}

void StreamBlender::clearDeclarations_() {
    declarations_ = {};
    declaredMask_ = 0;
}

size_t StreamBlender::queuedPackets() const {
    return (head_ + PacketEntries - tail_) % PacketEntries;
}

void StreamBlender::stop_() {
    state_.store(Stopped, std::memory_order_relaxed);
    clearQueue_();
    compression_ = false;
}

void StreamBlender::stop() {
    CriticalSectionLock lock;
    stop_();
}

void StreamBlender::onStopRx() {
    CriticalSectionLock lock;
    stop_();
}

void StreamBlender::onDisconnect() {
    CriticalSectionLock lock;
    state_.store(Stopped, std::memory_order_relaxed);
    compression_ = false;
}

size_t StreamBlender::getRealSize(uint8_t streamId) const {
    CriticalSectionLock lock;
    if (streamId >= Services::FirstDataStream && streamId <= Services::LastDataStream) {
        const uint8_t position = streamId - Services::FirstDataStream;
        if (declared_(position)) return declarations_[position].size;
    }
    throw std::runtime_error("Stream " + std::to_string(streamId) + " is not declared");
}

uint32_t StreamBlender::getState() const {
    return state_.load(std::memory_order_relaxed);
}

}  // namespace Kestrovanix::DeviceNetwork

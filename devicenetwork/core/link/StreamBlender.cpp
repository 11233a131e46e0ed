/*
 * Queues one node's outgoing messages and cuts them into link blocks. handleData checks a message
 * against the state and the declared streams, copies it into the buffer and wakes the listener;
 * fill takes packets from the oldest end, adds headers and can stop in the middle of one. _packets
 * is a ring from _tail to _head, whose payloads lie in _data in up to two regions. Connect must
 * come first, since other messages are dropped or refused until the state is Active, and a data
 * stream needs its Broadcast before its first write.
 */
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
    : _nodeIndex(nodeIndex), _listener(listener) {}

bool StreamBlender::handleData(uint8_t streamId, const uint8_t* payload, size_t size) {
    CriticalSectionLock lock;
    if (size > 0 && payload == nullptr) return false;
    const Outcome outcome = Services::isServiceId(streamId) ? _enqueueService(streamId, payload, size)
                                                            : _enqueueData(streamId, payload, size);
    // A dropped write changes nothing, so a stopped link is not woken. The wake-up stays under
    // the link lock: PhysicalDevice clears the transmitter as listener under the same lock before
    // the transmitter goes, so a write that sees the listener finishes its wake-up first.
    if (outcome == Outcome::Queued && _listener != nullptr) _listener->onDataUpdate();
    return outcome != Outcome::Refused;
}

StreamBlender::Outcome StreamBlender::_enqueueService(uint8_t id, const uint8_t* payload, size_t size) {
    if (size != Services::serviceSize(id)) return Outcome::Refused;
    const bool active = _state.load(std::memory_order_relaxed) == Active;
    switch (static_cast<SupportedId>(id)) {
        case SupportedId::Bind:
        case SupportedId::ConnectResponse:
        case SupportedId::Disconnect:
            return Outcome::Refused;  // only devices send these
        case SupportedId::Connect:
            _state.store(Active, std::memory_order_relaxed);
            return _queue(id, payload, size);
        case SupportedId::StatusTask: {
            const auto status = ServiceStatusTaskData::decode(payload);
            if (!status.statusKnown()) return Outcome::Refused;
            if (!active) return Outcome::Dropped;
            // Side effects only once the message is sure to be queued.
            const auto slot = _prepare(size);
            if (!slot) return Outcome::Refused;
            // Any status but Run ends the declared streams, so data writes are refused until new
            // Broadcasts declare them again.
            if (status.status != ServiceStatusTaskData::TaskStatus::Run) _clearDeclarations();
            _commit(*slot, id, payload, size);
            return Outcome::Queued;
        }
        case SupportedId::Broadcast: {
            const auto record = ServiceBroadcastData::decode(payload);
            const bool stored = !record.hostToDevice();
            if (stored && record.id >= Services::StreamPositions) return Outcome::Refused;
            if (!active) return Outcome::Dropped;
            const auto slot = _prepare(size);
            if (!slot) return Outcome::Refused;
            if (stored) {
                _declarations[record.id] = record;
                _declaredMask |= 1u << record.id;
            }
            _commit(*slot, id, payload, size);
            return Outcome::Queued;
        }
        case SupportedId::FeatureRequest:
            if (!active) return Outcome::Dropped;
            // On at once: the request itself may already leave with a compressed header.
            if (payload[0] == static_cast<uint8_t>(Services::detail::Features::HeaderCompression)) _compression = true;
            return _queue(id, payload, size);
        default:
            return active ? _queue(id, payload, size) : Outcome::Dropped;
    }
}

StreamBlender::Outcome StreamBlender::_enqueueData(uint8_t id, const uint8_t* payload, size_t size) {
    if (id > Services::LastDataStream) return Outcome::Refused;
    if (_state.load(std::memory_order_relaxed) != Active) return Outcome::Dropped;
    const uint8_t position = id - Services::FirstDataStream;
    // The device cuts this stream by the declared size: any other size would desynchronise it.
    if (!_declared(position) || _declarations[position].size != size) return Outcome::Refused;
    if (_declarations[position].type() == Interop::StreamBlock::Type::State) {
        if (const auto merged = _coalesceState(id, payload, size)) return *merged;
    }
    return _queue(id, payload, size);
}

// Overwrites an unsent value of the same state stream in place, so that a fast writer does not
// fill the queue with outdated values. Searches from the newest packet back, and gives nullopt
// when the value has to be queued as a new packet.
std::optional<StreamBlender::Outcome> StreamBlender::_coalesceState(uint8_t id, const uint8_t* payload, size_t size) {
    const uint32_t position = id - Services::FirstDataStream;
    for (uint32_t index = _head; index != _tail;) {
        index = (index + PacketEntries - 1) % PacketEntries;
        Packet& packet = _packets[index];
        if (packet.id == id) {
            if (index == _tail && _progress != 0) continue;  // half sent: the new value goes behind it
            if (packet.size != size) return Outcome::Refused;
            if (size > 0) std::memcpy(packet.data, payload, size);
            return Outcome::Queued;
        }
        // Stops at a service message: an older value in front of it belongs to the time before it,
        // for example before a new Broadcast.
        if (Services::isServiceId(packet.id)) return std::nullopt;
        const uint8_t other = packet.id - Services::FirstDataStream;
        if (!_declared(other)) return std::nullopt;
        const auto& record = _declarations[other];
        // An event whose completeList names this position was queued behind the older state value,
        // and overwriting that value would change what the event is read with. For position 3 the
        // tested bit has the value 8.
        if (record.type() == Interop::StreamBlock::Type::Event && (record.completeList() >> position & 1u) != 0) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

StreamBlender::Outcome StreamBlender::_queue(uint8_t id, const uint8_t* payload, size_t size) {
    const auto slot = _prepare(size);
    if (!slot) return Outcome::Refused;
    _commit(*slot, id, payload, size);
    return Outcome::Queued;
}

// nullopt means no room, while nullptr means there is room and the message has no payload. For a
// payload, success has already taken the bytes from a region, so a _commit with the same size must
// follow.
std::optional<uint8_t*> StreamBlender::_prepare(size_t size) {
    // _head equal to _tail reads as empty, so the ring must not be filled to its last entry.
    if (queuedPackets() >= MaxQueuedPackets) return std::nullopt;
    if (size == 0) return nullptr;
    uint8_t* slot = _reserve(size);
    if (slot == nullptr) return std::nullopt;
    return slot;
}

void StreamBlender::_commit(uint8_t* slot, uint8_t id, const uint8_t* payload, size_t size) {
    if (size > 0) std::memcpy(slot, payload, size);
    _packets[_head] = {slot, id, static_cast<uint8_t>(size)};
    _head = (_head + 1) % PacketEntries;
}

// A payload stays in one piece, so one that does not fit behind the write region starts the other
// region instead. If DataBytes were 100, the write region 60 to 95 and the size 10, the end would
// be 105; the slot is then at 0 and the other region becomes 0 to 10. From there it may grow only
// up to 60, where unread data begins.
uint8_t* StreamBlender::_reserve(size_t size) {
    Region& write = _regions[_writeRegion];
    Region& other = _regions[1 - _writeRegion];
    size_t limit = write.end < other.end ? other.start : DataBytes;
    if (write.end + size <= limit) {
        uint8_t* slot = &_data[write.end];
        write.end += static_cast<uint32_t>(size);
        return slot;
    }
    // A second region may start only once the older one is the one being read.
    if (_writeRegion != _readRegion) return nullptr;
    limit = other.end < write.end ? write.start : DataBytes;
    if (other.end + size > limit) return nullptr;
    uint8_t* slot = &_data[other.end];
    other.end += static_cast<uint32_t>(size);
    _writeRegion = 1 - _writeRegion;
    return slot;
}

// _progress is 0 before the header and afterwards one more than the payload bytes sent. A 10-byte
// packet with a two-byte header and 8 bytes of room sends 6 and leaves _progress at 7; the next
// call writes no header and sends the other 4. compressFirst applies to the first packet only, and
// a negative limit means none. Takes no lock itself, so the caller has to hold the one handleData
// takes.
StreamBlender::Turn StreamBlender::fill(uint8_t* out, size_t capacity, bool compressFirst, int64_t limit) {
    Turn turn;
    bool compress = compressFirst;
    int64_t completed = 0;
    while (_tail != _head) {
        const Packet& packet = _packets[_tail];
        if (_progress == 0) {
            // A block never starts in the last byte, even with a one-byte header.
            if (capacity - turn.written < 2) {
                turn.finished = false;
                break;
            }
            if (compress) {
                out[turn.written++] = packet.id | Services::CompressedHeaderBit;
            } else {
                out[turn.written++] = _nodeIndex;
                out[turn.written++] = packet.id;
            }
            _progress = 1;
        }
        const size_t sent = _progress - 1;
        const size_t count = std::min<size_t>(packet.size - sent, capacity - turn.written);
        if (count > 0) std::memcpy(out + turn.written, packet.data + sent, count);
        turn.written += count;
        _progress += static_cast<uint32_t>(count);
        if (_progress - 1 < packet.size) {
            turn.finished = false;
            break;
        }
        _releaseOldest();
        compress = _compression;
        if (limit >= 0 && ++completed >= limit) break;
    }
    // An empty queue starts over at offset 0, which makes the whole buffer one free run again.
    if (_tail == _head) _clearQueue();
    return turn;
}

void StreamBlender::_releaseOldest() {
    const Packet& packet = _packets[_tail];
    if (packet.size > 0) {
        // Regions hold whole packets, so fewer bytes left than the packet has means that this
        // region is used up and the packet lies in the other.
        if (_regions[_readRegion].end - _regions[_readRegion].start < packet.size) _readRegion = 1 - _readRegion;
        Region& read = _regions[_readRegion];
        read.start += packet.size;
        if (read.start == read.end) read = {};
    }
    _tail = (_tail + 1) % PacketEntries;
    _progress = 0;
}

void StreamBlender::_clearQueue() {
    _tail = _head = 0;
    _progress = 0;
    _regions = {};
    _writeRegion = _readRegion = 0;
}

void StreamBlender::_clearDeclarations() {
    _declarations = {};
    _declaredMask = 0;
}

size_t StreamBlender::queuedPackets() const {
    return (_head + PacketEntries - _tail) % PacketEntries;
}

// Needs the critical section held. Drops what is queued, even the rest of a half-sent packet, but
// keeps the declarations.
void StreamBlender::_stop() {
    _state.store(Stopped, std::memory_order_relaxed);
    _clearQueue();
    _compression = false;
}

void StreamBlender::stop() {
    CriticalSectionLock lock;
    _stop();
}

void StreamBlender::onStopRx() {
    CriticalSectionLock lock;
    _stop();
}

// Unlike stop(), this leaves the queue alone, so packets already in it can still go out through
// fill.
void StreamBlender::onDisconnect() {
    CriticalSectionLock lock;
    _state.store(Stopped, std::memory_order_relaxed);
    _compression = false;
}

size_t StreamBlender::getRealSize(uint8_t streamId) const {
    CriticalSectionLock lock;
    if (streamId >= Services::FirstDataStream && streamId <= Services::LastDataStream) {
        const uint8_t position = streamId - Services::FirstDataStream;
        if (_declared(position)) return _declarations[position].size;
    }
    throw std::runtime_error("Stream " + std::to_string(streamId) + " is not declared");
}

uint32_t StreamBlender::getState() const {
    return _state.load(std::memory_order_relaxed);
}

}  // namespace Kestrovanix::DeviceNetwork

#pragma once
// The packet dump file: a task's identifier, the device's properties when it was recorded and
// every task message of either direction with the time the host saw it. Little-endian, no
// alignment, no trailer:
//   header      task id (16 bytes as stored), property count (u16)
//   property    name size N (u16), data size D (u16), N name bytes, D data bytes
//   packet      long header (u64: bit 0 = 0, bit 1 direction, bits 2-63 the time as a signed
//               tick count; then id, size) or short header (24 bits: bit 0 = 1, bit 1
//               direction, bits 2-23 ticks since the previous packet; then id, size), then
//               the payload of `size` bytes.
// Times are corporate clock ticks; the previous packet's time is 0 before the first.
//
// Every failure is a std::runtime_error with a fixed text and leaves the writer or reader in
// the state it had; a stream that failed part way stays as far as it got.

#include <kestrovanix/contract/InterfaceID.h>

#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <string_view>

namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters {

// Writes a dump in this order: writeTaskId, writePropertyCount, writeProperty as often as
// declared, then writePacket. Out of order: "unexpected state" (task id, count, property),
// "wrong state: attempt to write more properties than declared", "wrong state: attempt to
// write a packet before properties are done". A packet's size is tested before the
// properties, a property's state before its sizes (name, then data) before the count.
class PacketDumpWriter {
public:
    enum State : int { Empty = 0, TaskIdWritten = 1, CountWritten = 2, PropertyWritten = 3, PacketWritten = 4 };

    static constexpr std::int64_t ShortDeltaLimit = 0x3FFFFF;

    // propertiesWritten: the stream already holds a header and properties (another writer's,
    // or a file being appended to): packets may follow at once, the first with a long header.
    // Otherwise the writer starts empty; with nothing declared it also writes packets only.
    PacketDumpWriter(std::ostream& stream, bool propertiesWritten);

    void writeTaskId(const InterfaceContract::InterfaceID& taskId);
    // "count: too large, must fit into uint16_t" above 65535.
    void writePropertyCount(std::uint64_t count);
    // "nameSize: too large, must fit into uint16_t", "dataSize: too large, must fit into
    // uint16_t" above 65535 bytes.
    void writeProperty(std::uint64_t nameSize, const void* name, std::uint64_t dataSize, const void* data);
    void writeProperty(std::string_view name, std::span<const std::uint8_t> data) {
        writeProperty(name.size(), name.data(), data.size(), data.data());
    }
    // A long header for the first packet after the properties (or the first appended) and
    // whenever time - previous time, as an unsigned number, exceeds 0x3FFFFF (also backwards).
    // "dataSize: too large, must fit into uint8_t" above 255 bytes, nothing written.
    void writePacket(std::int64_t time, bool direction, std::uint8_t id, std::uint64_t size, const void* payload);

    State state() const { return _state; }

private:
    // "cannot write to stream" unless the stream is good afterwards.
    void put(const void* bytes, std::size_t size);

    std::ostream& _stream;
    State _state;
    std::uint64_t _declared = 0;
    std::uint64_t _written = 0;
    std::int64_t _lastTime = 0;
};

// Reads a dump in the writer's order. Out of order: "unexpected state"; a property header
// after all declared: "properties 1"; a packet header before all declared were read:
// "properties 2" (the only test of readPacketHeader). "cannot read from stream" when the
// stream is not good after a read, also at the end of the file.
class PacketDumpReader {
public:
    enum State : int {
        Empty = 0,
        TaskIdRead = 1,
        CountRead = 2,
        PropertyHeaderRead = 3,
        PropertyNameRead = 4,
        PropertyDataRead = 5,
        PacketHeaderRead = 6,
        PacketDataRead = 7
    };

    struct PropertyHeader {
        std::uint16_t nameSize;
        std::uint16_t dataSize;
    };
    struct PacketHeader {
        std::int64_t time;
        bool direction;
        std::uint8_t id;
        std::uint8_t size;
    };

    explicit PacketDumpReader(std::istream& stream) : _stream(stream) {}

    InterfaceContract::InterfaceID readTaskId();
    std::uint16_t readPropertyCount();
    PropertyHeader readPropertyHeader();
    // Fill a buffer of the name size, then of the data size, of the last property header.
    void readPropertyName(void* buffer);
    void readPropertyData(void* buffer);
    PacketHeader readPacketHeader();
    // Fills a buffer of the last packet header's size.
    void readPacketData(void* buffer);

    State state() const { return _state; }
    std::uint64_t packetsRead() const { return _packetsRead; }

private:
    void get(void* bytes, std::size_t size);
    void requireState(bool allowed) const;

    std::istream& _stream;
    State _state = Empty;
    std::uint32_t _pendingSize = 0;  // name size, or payload size
    std::uint32_t _pendingDataSize = 0;
    std::uint64_t _declared = 0;
    std::uint64_t _propertiesRead = 0;
    std::uint64_t _packetsRead = 0;
    std::int64_t _lastTime = 0;
};

}  // namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters

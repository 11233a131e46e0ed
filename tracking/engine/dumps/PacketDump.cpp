/*
 * Converts between calls and the byte layout of a packet dump, one class per direction. Both
 * classes are state machines: a call checks the state, moves its bytes through put or get, and
 * only then advances the state and counters, so the order of calls decides how the stream is
 * interpreted. Writer and reader each keep the last packet's time, which lets a short header carry
 * just a difference. Neither can resynchronise, so one skipped or extra field shifts everything
 * after it.
 */
#include "dumps/PacketDump.h"

#include <stdexcept>

namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters {

namespace {

constexpr std::uint64_t U16Limit = 0xFFFF;
constexpr std::uint64_t U8Limit = 0xFF;

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// Little-endian bytes of the low `count` bytes of value.
template <std::size_t Count>
void littleEndian(std::uint64_t value, std::uint8_t (&bytes)[Count]) {
    // The lowest byte goes first and bits above Count bytes are dropped silently, so callers check
    // ranges beforehand; 0x1234 in two bytes becomes 34 12.
    for (std::size_t k = 0; k < Count; ++k) bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

template <std::size_t Count>
std::uint64_t fromLittleEndian(const std::uint8_t (&bytes)[Count]) {
    std::uint64_t value = 0;
    // Each byte is widened before the shift, because a plain uint8_t would promote to int and
    // could not be shifted by up to 56 bits.
    for (std::size_t k = 0; k < Count; ++k) value |= std::uint64_t{bytes[k]} << (8 * k);
    return value;
}

}  // namespace

// Starting in PropertyWritten makes writeTaskId and writePropertyCount fail, and writeProperty
// too, since _declared stays 0; only packets are accepted.
PacketDumpWriter::PacketDumpWriter(std::ostream& stream, bool propertiesWritten)
    : _stream(stream), _state(propertiesWritten ? PropertyWritten : Empty) {}

void PacketDumpWriter::put(const void* bytes, std::size_t size) {
    _stream.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    if (!_stream.good()) fail("cannot write to stream");
}

void PacketDumpWriter::writeTaskId(const InterfaceContract::InterfaceID& taskId) {
    if (_state != Empty) fail("unexpected state");
    // The fields are laid out one by one as 4 + 2 + 2 + 8 bytes, so the result does not depend on
    // host byte order or struct padding.
    std::uint8_t bytes[16];
    std::uint8_t data1[4], data2[2], data3[2];
    littleEndian(taskId.data1, data1);
    littleEndian(taskId.data2, data2);
    littleEndian(taskId.data3, data3);
    for (int k = 0; k < 4; ++k) bytes[k] = data1[k];
    for (int k = 0; k < 2; ++k) bytes[4 + k] = data2[k];
    for (int k = 0; k < 2; ++k) bytes[6 + k] = data3[k];
    for (int k = 0; k < 8; ++k) bytes[8 + k] = taskId.data4[k];
    put(bytes, sizeof bytes);
    _state = TaskIdWritten;
}

void PacketDumpWriter::writePropertyCount(std::uint64_t count) {
    if (_state != TaskIdWritten) fail("unexpected state");
    if (count > U16Limit) fail("count: too large, must fit into uint16_t");
    std::uint8_t bytes[2];
    littleEndian(count, bytes);
    put(bytes, sizeof bytes);
    _state = CountWritten;
    _declared = count;
    _written = 0;
}

void PacketDumpWriter::writeProperty(std::uint64_t nameSize, const void* name, std::uint64_t dataSize,
                                     const void* data) {
    if (_state != CountWritten && _state != PropertyWritten) fail("unexpected state");
    if (nameSize > U16Limit) fail("nameSize: too large, must fit into uint16_t");
    if (dataSize > U16Limit) fail("dataSize: too large, must fit into uint16_t");
    if (_written >= _declared) fail("wrong state: attempt to write more properties than declared");
    std::uint8_t sizes[4];
    // The shift binds tighter than the |, and the limits checked above keep the halves from
    // overlapping: name size 3 and data size 5 give 03 00 05 00.
    littleEndian(nameSize | dataSize << 16, sizes);
    put(sizes, sizeof sizes);
    if (nameSize > 0) put(name, nameSize);
    if (dataSize > 0) put(data, dataSize);
    _state = PropertyWritten;
    ++_written;
}

void PacketDumpWriter::writePacket(std::int64_t time, bool direction, std::uint8_t id, std::uint64_t size,
                                   const void* payload) {
    if (size > U8Limit) fail("dataSize: too large, must fit into uint8_t");
    if (_written != _declared) fail("wrong state: attempt to write a packet before properties are done");
    // Unsigned subtraction cannot overflow and turns a step backwards into a huge number: 100
    // after 200 gives 2^64 - 100, which selects the long header.
    const std::uint64_t delta = static_cast<std::uint64_t>(time) - static_cast<std::uint64_t>(_lastTime);
    const std::uint64_t directionBit = direction ? 2 : 0;
    if (_state == PropertyWritten || delta > static_cast<std::uint64_t>(ShortDeltaLimit)) {
        std::uint8_t header[8];
        // Shifting by 2 leaves bit 0 clear, which marks the long form; time 5 with direction true
        // gives 5 * 4 + 2 = 22.
        littleEndian(static_cast<std::uint64_t>(time) << 2 | directionBit, header);
        put(header, sizeof header);
    } else {
        std::uint8_t header[3];
        // A delta of at most 22 bits plus two flag bits just fills the 3 bytes; delta 10 with
        // direction true gives 40 + 2 + 1 = 43.
        littleEndian(delta << 2 | directionBit | 1, header);
        put(header, sizeof header);
    }
    const std::uint8_t idAndSize[2] = {id, static_cast<std::uint8_t>(size)};
    put(&idAndSize[0], 1);
    put(&idAndSize[1], 1);
    if (size > 0) put(payload, size);
    _state = PacketWritten;
    _lastTime = time;
}

void PacketDumpReader::get(void* bytes, std::size_t size) {
    _stream.read(static_cast<char*>(bytes), static_cast<std::streamsize>(size));
    // Reading exactly up to the last byte leaves the stream good, while asking for more sets
    // eofbit and failbit, so a truncated field fails here.
    if (!_stream.good()) fail("cannot read from stream");
}

void PacketDumpReader::requireState(bool allowed) const {
    if (!allowed) fail("unexpected state");
}

InterfaceContract::InterfaceID PacketDumpReader::readTaskId() {
    requireState(_state == Empty);
    std::uint8_t data1[4], data2[2], data3[2];
    InterfaceContract::InterfaceID taskId{};
    get(data1, sizeof data1);
    get(data2, sizeof data2);
    get(data3, sizeof data3);
    get(taskId.data4, sizeof taskId.data4);
    taskId.data1 = static_cast<std::uint32_t>(fromLittleEndian(data1));
    taskId.data2 = static_cast<std::uint16_t>(fromLittleEndian(data2));
    taskId.data3 = static_cast<std::uint16_t>(fromLittleEndian(data3));
    _state = TaskIdRead;
    return taskId;
}

std::uint16_t PacketDumpReader::readPropertyCount() {
    requireState(_state == TaskIdRead);
    std::uint8_t bytes[2];
    get(bytes, sizeof bytes);
    const auto count = static_cast<std::uint16_t>(fromLittleEndian(bytes));
    _state = CountRead;
    _declared = count;
    _propertiesRead = 0;
    return count;
}

PacketDumpReader::PropertyHeader PacketDumpReader::readPropertyHeader() {
    requireState(_state == CountRead || _state == PropertyDataRead);
    if (_propertiesRead >= _declared) fail("properties 1");
    std::uint8_t nameSize[2], dataSize[2];
    get(nameSize, sizeof nameSize);
    get(dataSize, sizeof dataSize);
    const PropertyHeader header{static_cast<std::uint16_t>(fromLittleEndian(nameSize)),
                                static_cast<std::uint16_t>(fromLittleEndian(dataSize))};
    _state = PropertyHeaderRead;
    // _pendingSize and _pendingDataSize carry the sizes to the next two calls, whose buffers must
    // hold at least that many bytes.
    _pendingSize = header.nameSize;
    _pendingDataSize = header.dataSize;
    return header;
}

void PacketDumpReader::readPropertyName(void* buffer) {
    requireState(_state == PropertyHeaderRead);
    if (_pendingSize > 0) get(buffer, _pendingSize);
    _state = PropertyNameRead;
}

void PacketDumpReader::readPropertyData(void* buffer) {
    requireState(_state == PropertyNameRead);
    if (_pendingDataSize > 0) get(buffer, _pendingDataSize);
    _state = PropertyDataRead;
    // A property counts only once its data is consumed, so reading a header and name alone does
    // not open the way to packets.
    ++_propertiesRead;
}

PacketDumpReader::PacketHeader PacketDumpReader::readPacketHeader() {
    if (_propertiesRead != _declared) fail("properties 2");
    // Peeking leaves the flag byte in the stream, so whichever branch follows reads its header
    // whole. The previous payload must already have been consumed, or its bytes would be taken for
    // a header.
    const auto first = _stream.peek();
    if (!_stream.good()) fail("cannot read from stream");
    PacketHeader header{};
    header.direction = (first & 2) != 0;
    if ((first & 1) != 0) {
        std::uint8_t bytes[3];
        get(bytes, sizeof bytes);
        // Bits 0 and 1 fall away in the shift: 43 >> 2 gives back the delta 10, added to the
        // previous packet's time.
        header.time = static_cast<std::int64_t>(static_cast<std::uint64_t>(_lastTime) + (fromLittleEndian(bytes) >> 2));
    } else {
        std::uint8_t bytes[8];
        get(bytes, sizeof bytes);
        // The cast comes before the shift so that the sign bit is copied down and negative times
        // survive: -1 is stored as -4 and returns as -1.
        header.time = static_cast<std::int64_t>(fromLittleEndian(bytes)) >> 2;
    }
    std::uint8_t id, size;
    get(&id, 1);
    get(&size, 1);
    header.id = id;
    header.size = size;
    _state = PacketHeaderRead;
    // This reuses the field that held the name size, which is no longer needed once all properties
    // are read.
    _pendingSize = size;
    _lastTime = header.time;
    return header;
}

void PacketDumpReader::readPacketData(void* buffer) {
    requireState(_state == PacketHeaderRead);
    if (_pendingSize > 0) get(buffer, _pendingSize);
    _state = PacketDataRead;
    ++_packetsRead;
}

}  // namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters

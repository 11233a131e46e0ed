/*
 * Turns service payloads and task ids into bytes and back. Encoders append their integers
 * little-endian through the put helpers; decoders first insist on the exact payload size, then
 * read the same offsets with the get helpers, so a payload of the wrong length throws
 * std::invalid_argument. Task ids travel in their stored byte order and are rearranged only when
 * converted from or to text.
 */
#include "kestrovanix/sim/Wire.h"

#include <cstdio>
#include <stdexcept>

namespace Kestrovanix::Sim {

namespace {

// Indexed by service id, as ServiceNames is, so the two tables must stay in the same order. The
// sizes must also agree with what the encoders write, e.g. 13 for Bind: three u32 and one byte.
constexpr std::array<size_t, 8> ServiceSizes{13, 8, 20, 0, 17, 16, 6, 1};
constexpr std::array<const char*, 8> ServiceNames{"Bind",       "Connect",       "ConnectResponse", "Disconnect",
                                                  "StatusTask", "SupportedTask", "Broadcast",       "FeatureRequest"};

// The size must match exactly: a longer payload is refused as well as a shorter one.
void requireSize(ByteView payload, size_t size, const char* what) {
    if (payload.size() != size) {
        throw std::invalid_argument(std::string(what) + " payload must be " + std::to_string(size) + " bytes, got " +
                                    std::to_string(payload.size()));
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Ids past the table but not above ServiceId::Last count as having an empty payload; anything
// higher throws, whereas serviceName answers "Reserved" for every id outside its table.
size_t serviceSize(uint8_t id) {
    if (id > ServiceId::Last) throw std::invalid_argument("not a service id: " + std::to_string(id));
    return id < ServiceSizes.size() ? ServiceSizes[id] : 0;
}

const char* serviceName(uint8_t id) {
    return id < ServiceNames.size() ? ServiceNames[id] : "Reserved";
}

TaskId TaskId::parse(std::string_view text) {
    // Groups of 8-4-4-4-12 hex digits; the first three groups are stored little-endian.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        throw std::invalid_argument("bad task id text: " + std::string(text));
    }
    std::array<uint8_t, 16> big{};
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the four checked positions may hold a dash; one elsewhere reaches hexDigit, gives
        // -1 and throws. The groups have even lengths, so a digit pair never straddles a dash and
        // exactly 16 bytes are filled.
        if (text[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
        int hi = hexDigit(text[i]);
        int lo = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) throw std::invalid_argument("bad task id text: " + std::string(text));
        big[n++] = static_cast<uint8_t>(hi << 4 | lo);
        ++i;
    }
    TaskId id;
    // Reverses the first three groups: text starting F8B9AEFF-3086-4F98 is stored as FF AE B9 F8
    // 86 30 98 4F. The last eight bytes keep their order.
    constexpr std::array<size_t, 16> order{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < 16; ++i) id.bytes[i] = big[order[i]];
    return id;
}

TaskId TaskId::fromBytes(ByteView bytes) {
    requireSize(bytes, 16, "task id");
    TaskId id;
    std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
    return id;
}

std::string TaskId::text() const {
    const auto& b = bytes;
    // 36 characters and the terminating null.
    char out[37];
    // Undoes the swap made by parse. Digits come out in upper case, so text parsed from lower case
    // does not return letter for letter.
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                  b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

const TaskId& idleTaskId() {
    static const TaskId id = TaskId::parse("F8B9AEFF-3086-4F98-B16B-D7CDC6B3BEFC");
    return id;
}

const TaskId& propertyTaskId() {
    static const TaskId id = TaskId::parse("EDA66E21-F84B-4D91-9E94-730F0A8225D8");
    return id;
}

const TaskId& echoTaskId() {
    // The simulator's own task, not one of the tracker's.
    static const TaskId id = TaskId::parse("5E1C7A3B-0D42-4C6E-9A17-3F8B2D6C4E90");
    return id;
}

const TaskId& trackingTaskId() {
    static const TaskId id = TaskId::parse("A6C07D30-E3CF-44ED-B996-5F96998392E2");
    return id;
}

Bytes BindData::encode() const {
    Bytes out;
    putU32(out, version.major);
    putU32(out, version.minor);
    putU32(out, version.patch);
    out.push_back(depth);
    return out;
}

BindData BindData::decode(ByteView payload) {
    requireSize(payload, 13, "Bind");
    return {{getU32(payload, 0), getU32(payload, 4), getU32(payload, 8)}, payload[12]};
}

Bytes ConnectData::encode() const {
    Bytes out;
    putU64(out, sessionId);
    return out;
}

ConnectData ConnectData::decode(ByteView payload) {
    requireSize(payload, 8, "Connect");
    return {getU64(payload, 0)};
}

Bytes ConnectResponseData::encode() const {
    Bytes out;
    putU64(out, sessionId);
    putU64(out, parentSessionId);
    putU32(out, taskCount);
    return out;
}

ConnectResponseData ConnectResponseData::decode(ByteView payload) {
    requireSize(payload, 20, "ConnectResponse");
    return {getU64(payload, 0), getU64(payload, 8), getU32(payload, 16)};
}

Bytes StatusTaskData::encode() const {
    Bytes out(task.bytes.begin(), task.bytes.end());
    out.push_back(status);
    return out;
}

StatusTaskData StatusTaskData::decode(ByteView payload) {
    requireSize(payload, 17, "StatusTask");
    return {TaskId::fromBytes(payload.first(16)), payload[16]};
}

uint32_t BroadcastData::word() const {
    // The list takes bits 0-29, the direction bit 30 and the stream type bit 31. The mask keeps
    // high list bits from setting the flags. A list of 5, host to device, of type Event gives
    // 0x40000005, sent as 05 00 00 40.
    return (completeList & 0x3FFFFFFFu) | (hostToDevice ? 1u << 30 : 0u) | (type == StreamType::State ? 1u << 31 : 0u);
}

Bytes BroadcastData::encode() const {
    Bytes out{position, size};
    putU32(out, word());
    return out;
}

BroadcastData BroadcastData::decode(ByteView payload) {
    requireSize(payload, 6, "Broadcast");
    uint32_t w = getU32(payload, 2);
    return {payload[0], payload[1], w & 0x3FFFFFFFu, (w >> 30 & 1u) != 0,
            (w >> 31) != 0 ? StreamType::State : StreamType::Event};
}

void putU16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putU32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putU64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Starts from the highest byte and shifts it up, so bytes 01 02 00 00 give 0x0201, or 513. The
// offset is not checked here: the caller must make sure that four bytes follow it, as the decoders
// do through requireSize.
uint32_t getU32(ByteView in, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | in[offset + i];
    return v;
}

uint64_t getU64(ByteView in, size_t offset) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | in[offset + i];
    return v;
}

std::string hex(ByteView bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Separates bytes without a trailing space: 0A and FF give "0A FF", and an empty view
        // gives an empty string.
        if (i != 0) out += ' ';
        out += Digits[bytes[i] >> 4];
        out += Digits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace Kestrovanix::Sim

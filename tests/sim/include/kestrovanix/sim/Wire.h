#pragma once
// Device-side encoders and decoders of the link protocol, written from the protocol tables
// and kept apart from the library's own so that a misreading is caught, not shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrovanix::Sim {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

namespace ServiceId {
constexpr uint8_t Bind = 0;
constexpr uint8_t Connect = 1;
constexpr uint8_t ConnectResponse = 2;
constexpr uint8_t Disconnect = 3;
constexpr uint8_t StatusTask = 4;
constexpr uint8_t SupportedTask = 5;
constexpr uint8_t Broadcast = 6;
constexpr uint8_t FeatureRequest = 7;
constexpr uint8_t Last = 15;
}  // namespace ServiceId

constexpr uint8_t FirstDataStream = 16;
constexpr uint8_t StreamPositions = 30;
constexpr uint8_t NodeIndexLimit = 128;  // node indices 0..127
constexpr uint8_t CompressedHeaderBit = 0x80;
constexpr size_t MaxBlockSize = 2 + 255;
constexpr uint64_t NoParent = ~uint64_t{0};
constexpr uint8_t FeatureHeaderCompression = 0;

// Payload size of a service message id (0..15).
size_t serviceSize(uint8_t id);
const char* serviceName(uint8_t id);

enum class TaskStatus : uint8_t { Created = 0, Run = 1, Finished = 2, Fail = 3 };
enum class StreamType : uint8_t { Event = 0, State = 1 };

// A task or interface id as its 16 in-memory bytes: u32, u16, u16 little-endian, then 8 bytes.
struct TaskId {
    std::array<uint8_t, 16> bytes{};

    // "EDA66E21-F84B-4D91-9E94-730F0A8225D8"; throws std::invalid_argument on bad text.
    static TaskId parse(std::string_view text);
    static TaskId fromBytes(ByteView bytes);
    std::string text() const;
    bool operator==(const TaskId&) const = default;
};

const TaskId& idleTaskId();
const TaskId& propertyTaskId();
const TaskId& echoTaskId();
// The tracker's tracking task: inertial samples and image points to the host, camera
// commands back.
const TaskId& trackingTaskId();

struct Version {
    uint32_t major = 5;
    uint32_t minor = 2;
    uint32_t patch = 0;
    bool operator==(const Version&) const = default;
};

struct BindData {
    Version version;
    uint8_t depth = 0;
    Bytes encode() const;
    static BindData decode(ByteView payload);
};

struct ConnectData {
    uint64_t sessionId = 0;
    Bytes encode() const;
    static ConnectData decode(ByteView payload);
};

struct ConnectResponseData {
    uint64_t sessionId = 0;
    uint64_t parentSessionId = NoParent;
    uint32_t taskCount = 0;
    Bytes encode() const;
    static ConnectResponseData decode(ByteView payload);
};

struct StatusTaskData {
    TaskId task;
    uint8_t status = 0;  // a raw byte: values above 3 are invalid but must be representable
    Bytes encode() const;
    static StatusTaskData decode(ByteView payload);
};

// One declared stream.
struct BroadcastData {
    uint8_t position = 0;
    uint8_t size = 0;
    uint32_t completeList = 0;  // bits 0..29
    bool hostToDevice = false;
    StreamType type = StreamType::Event;

    uint32_t word() const;
    Bytes encode() const;
    static BroadcastData decode(ByteView payload);
    bool operator==(const BroadcastData&) const = default;
};

// Little-endian helpers.
void putU16(Bytes& out, uint16_t v);
void putU32(Bytes& out, uint32_t v);
void putU64(Bytes& out, uint64_t v);
uint32_t getU32(ByteView in, size_t offset);
uint64_t getU64(ByteView in, size_t offset);

std::string hex(ByteView bytes);

}  // namespace Kestrovanix::Sim

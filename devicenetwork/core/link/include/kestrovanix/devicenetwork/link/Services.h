#pragma once
// Wire constants and service message payloads of the device link. Multi-byte fields are
// little-endian; payloads are decoded and encoded field by field through the wire vocabulary
// (core/Wire.h), never cast from or copied out of memory.

#include <kestrovanix/contract/InterfaceID.h>
#include <kestrovanix/devicenetwork/core/Wire.h>

#include <compare>
#include <cstddef>
#include <cstdint>

namespace Kestrovanix::DeviceNetwork {

// The handle of a registered node; 0 is never given out.
using NodeHandle = uint32_t;

namespace Interop {

struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

namespace Constants {
inline constexpr Version CurrentVersion{5, 2, 0};
inline constexpr uint32_t SupportedMajor = 5;
// The first version whose nodes understand compressed headers from the host.
inline constexpr Version HeaderCompressionVersion{5, 2, 0};
}  // namespace Constants

struct StreamBlock {
    enum class Type : uint8_t { Event = 0, State = 1 };
};

}  // namespace Interop

namespace Services {

enum class SupportedId : uint8_t {
    Bind = 0,
    Connect = 1,
    ConnectResponse = 2,
    Disconnect = 3,
    StatusTask = 4,
    SupportedTask = 5,
    Broadcast = 6,
    FeatureRequest = 7,
};

inline constexpr uint8_t LastServiceId = 15;
inline constexpr uint8_t FirstDataStream = 16;
inline constexpr uint8_t StreamPositions = 30;
inline constexpr uint8_t LastDataStream = FirstDataStream + StreamPositions - 1;
inline constexpr uint8_t CompressedHeaderBit = 0x80;
inline constexpr size_t MaxPayloadSize = 255;
inline constexpr size_t MaxBlockSize = 2 + MaxPayloadSize;
inline constexpr uint64_t NoParent = ~uint64_t{0};

constexpr uint8_t id(SupportedId service) {
    return static_cast<uint8_t>(service);
}
constexpr bool isServiceId(uint8_t streamId) {
    return streamId <= LastServiceId;
}

namespace detail {

// Connect: the session id the host gives the node.
inline constexpr size_t ServiceConnectSize = 8;
// SupportedTask: one interface id.
inline constexpr size_t ServiceSupportedTaskSize = Wire::InterfaceIdSize;
// FeatureRequest: one Features byte.
inline constexpr size_t ServiceFeatureRequestSize = 1;

struct ServiceBindData {
    static constexpr size_t Size = 13;
    Interop::Version version;
    uint8_t depth = 0;
    static ServiceBindData decode(const uint8_t* payload);
};

struct ServiceConnectResponseData {
    static constexpr size_t Size = 20;
    uint64_t sessionId = 0;
    uint64_t parentSessionId = NoParent;
    uint32_t taskCount = 0;
    static ServiceConnectResponseData decode(const uint8_t* payload);
};

struct ServiceStatusTaskData {
    static constexpr size_t Size = Wire::InterfaceIdSize + 1;
    // A raw byte: values above Fail arrive from devices and must be representable.
    enum class TaskStatus : uint8_t { Created = 0, Run = 1, Finished = 2, Fail = 3 };
    InterfaceContract::InterfaceID task{};
    TaskStatus status = TaskStatus::Created;
    static ServiceStatusTaskData decode(const uint8_t* payload);
    void encode(uint8_t* payload) const;
    bool statusKnown() const { return static_cast<uint8_t>(status) <= static_cast<uint8_t>(TaskStatus::Fail); }
};

// One declared stream: position, packet size, and a word with the complete list (bits 0..29),
// the direction (bit 30) and the type (bit 31).
struct ServiceBroadcastData {
    static constexpr size_t Size = 6;
    static constexpr uint32_t CompleteListMask = (1u << 30) - 1;
    static constexpr uint32_t HostToDeviceBit = 1u << 30;
    static constexpr uint32_t TypeBit = 1u << 31;

    uint8_t id = 0;
    uint8_t size = 0;
    uint32_t flags = 0;

    uint32_t completeList() const { return flags & CompleteListMask; }
    bool hostToDevice() const { return (flags & HostToDeviceBit) != 0; }
    Interop::StreamBlock::Type type() const {
        return (flags & TypeBit) != 0 ? Interop::StreamBlock::Type::State : Interop::StreamBlock::Type::Event;
    }
    static ServiceBroadcastData decode(const uint8_t* payload);
    void encode(uint8_t* payload) const;
};

enum class Features : uint8_t { HeaderCompression = 0 };

}  // namespace detail

// Payload size of a service message id (0..15); 0 for Disconnect and the reserved ids.
constexpr size_t serviceSize(uint8_t serviceId) {
    switch (static_cast<SupportedId>(serviceId)) {
        case SupportedId::Bind:
            return detail::ServiceBindData::Size;
        case SupportedId::Connect:
            return detail::ServiceConnectSize;
        case SupportedId::ConnectResponse:
            return detail::ServiceConnectResponseData::Size;
        case SupportedId::StatusTask:
            return detail::ServiceStatusTaskData::Size;
        case SupportedId::SupportedTask:
            return detail::ServiceSupportedTaskSize;
        case SupportedId::Broadcast:
            return detail::ServiceBroadcastData::Size;
        case SupportedId::FeatureRequest:
            return detail::ServiceFeatureRequestSize;
        default:
            return 0;
    }
}
}  // namespace Services
}  // namespace Kestrovanix::DeviceNetwork

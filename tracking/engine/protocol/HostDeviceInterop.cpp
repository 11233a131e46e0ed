/*
 * Turns device packets into typed calls and typed commands back into packets. Inbound, packet()
 * looks the id up in a compile-time table, checks the size, copies the bytes to aligned storage
 * and calls the matching method of the receiver. Outbound, the command methods lay their value out
 * as bytes and pass it to send(), which works on its own reference to the downstream. The two
 * directions share one object but end separately: partialDestroy() drops the reference belonging
 * to the domain that has ended.
 */
#include "protocol/HostDeviceInterop.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::Tracking2 {

namespace {

using InterfaceContract::Exception;
using InterfaceContract::Codes::NotImplemented;

// One message of the device: its payload size and the receiver's method it becomes.
struct Message {
    std::uint32_t size;
    // The payload must hold at least size bytes and be aligned for the record, because the
    // function casts the pointer and dereferences it.
    void (*deliver)(const IDeviceToHost& receiver, const void* payload);
};

// Size and cast come from the same Payload argument, so they cannot disagree. The lambda captures
// nothing, which lets it convert to the plain function pointer.
#define KX_MESSAGE(method, Payload)                                               \
    Message {                                                                     \
        sizeof(Payload), [](const IDeviceToHost& receiver, const void* payload) { \
            receiver.method(*static_cast<const Payload*>(payload));               \
        }                                                                         \
    }

// Indexed by message id: slot id + 3 of IDeviceToHost.
constexpr std::array<Message, MessageId::Last + 1> messages = {
    KX_MESSAGE(frameStart, std::uint64_t),
    KX_MESSAGE(temperature, float),
    KX_MESSAGE(gyroscope, RawSample),
    KX_MESSAGE(accelerometer2, RawSample),
    KX_MESSAGE(accelerometer4, RawSample),
    KX_MESSAGE(accelerometer8, RawSample),
    KX_MESSAGE(accelerometer16, RawSample),
    KX_MESSAGE(opticalPoint, OpticalPoint),
    KX_MESSAGE(opticalPointX2, OpticalPointX2),
    KX_MESSAGE(opticalPointX3, OpticalPointX3),
    KX_MESSAGE(opticalPointX4, OpticalPointX4),
    KX_MESSAGE(opticalPointX5, OpticalPointX5),
    KX_MESSAGE(opticalPointX6, OpticalPointX6),
    KX_MESSAGE(opticalPointX7, OpticalPointX7),
    KX_MESSAGE(opticalPointX8, OpticalPointX8),
    KX_MESSAGE(opticalPointNew, OpticalPointNew),
    KX_MESSAGE(opticalPointDiff, OpticalPointDiff),
    KX_MESSAGE(opticalPointDiffX2, OpticalPointDiffX2),
    KX_MESSAGE(opticalPointDiffX3, OpticalPointDiffX3),
    KX_MESSAGE(opticalPointDiffX4, OpticalPointDiffX4),
    KX_MESSAGE(opticalPointDiffX5, OpticalPointDiffX5),
    KX_MESSAGE(opticalPointDiffX6, OpticalPointDiffX6),
    KX_MESSAGE(opticalPointDiffX7, OpticalPointDiffX7),
    KX_MESSAGE(opticalPointDiffX8, OpticalPointDiffX8),
    KX_MESSAGE(opticalPointDiffIncrement, OpticalPointDiffIncrement),
    KX_MESSAGE(opticalPointDiffCross, OpticalPointDiffCross),
};

#undef KX_MESSAGE

// Compares the table with payloadSize() while compiling, so a misplaced row of another size stops
// the build. Rows of equal size, such as gyroscope and accelerometer2, pass in either order and
// must be kept in order by hand.
constexpr bool sizesMatchTheTable() {
    for (std::uint8_t id = 0; id <= MessageId::Last; ++id)
        if (messages[id].size != payloadSize(id)) return false;
    return true;
}
static_assert(sizesMatchTheTable());

// Must be no smaller than any size in messages, because packet() copies message.size bytes into a
// buffer of this length.
constexpr std::uint32_t largestPayload = 40;

}  // namespace

HostDeviceInterop::Faces HostDeviceInterop::create(IDeviceToHost receiver) {
    auto* interop = new HostDeviceInterop(std::move(receiver));
    Faces faces;
    // The cast selects the base whose controller answers, and with it the domain this face keeps
    // alive.
    faces.connection =
        static_cast<InterfaceContract::LifeTimeController<0>*>(interop)->queryInterface<Interop::IConnection>();
    faces.commands =
        static_cast<InterfaceContract::LifeTimeController<1>*>(interop)->queryInterface<Tracking::IHostToDevice>();
    return faces;
}

void HostDeviceInterop::packet(const Interop::Packet& packet) {
    // Has to precede the lookup, since the id indexes the table directly.
    if (packet.id > MessageId::Last) throw Exception(NotImplemented, std::string());
    const Message& message = messages[packet.id];
    // For temperature, a float of 4 bytes, a packet of 3 is refused and one of 6 is read up to its
    // fourth byte.
    if (packet.data == nullptr || packet.size < message.size) {
        throw std::invalid_argument("message " + std::to_string(packet.id) + ": " + std::to_string(packet.size) +
                                    " bytes, " + std::to_string(message.size) + " expected");
    }
    // The link does not align payloads; the receiver gets its record at a proper address.
    alignas(8) std::uint8_t payload[largestPayload];
    // Copies the table's size, not the packet's, so surplus bytes cannot run past the buffer.
    std::memcpy(payload, packet.data, message.size);
    message.deliver(_receiver, payload);
}

void HostDeviceInterop::setDataReceiver(const Interop::IDataReceiver& downstream) {
    // Declared before the lock and therefore destroyed after it: the old downstream is released
    // with the mutex free, and a release that calls back in here cannot deadlock.
    Interop::IDataReceiver previous = downstream;
    std::lock_guard lock(_downstreamMutex);
    std::swap(previous, _downstream);
}

void HostDeviceInterop::exposure(const std::uint32_t& value) {
    // Shifts fix the order as least significant byte first on any host: 0x01020304 goes out as 04
    // 03 02 01.
    const std::uint8_t payload[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                     static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    send(Tracking::CommandId::Exposure, payload, sizeof payload);
}

void HostDeviceInterop::gyroscopeOffset(const std::uint32_t& value) {
    const std::uint8_t payload[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                     static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    send(Tracking::CommandId::GyroscopeOffset, payload, sizeof payload);
}

void HostDeviceInterop::imageThreshold(const std::uint8_t& value) {
    send(Tracking::CommandId::ImageThreshold, &value, 1);
}

void HostDeviceInterop::send(std::uint8_t id, const std::uint8_t* payload, std::uint32_t size) {
    Interop::IDataReceiver downstream;
    {
        // The local reference keeps the downstream alive during the call below even if it is
        // replaced meanwhile; a packet already under way then still reaches the previous one.
        std::lock_guard lock(_downstreamMutex);
        downstream = _downstream;
    }
    if (!downstream) throw std::runtime_error("Task is finished");
    // The packet only points at the caller's bytes, which last until this call returns.
    downstream.packet(Interop::Packet{id, payload, size});
}

void HostDeviceInterop::partialDestroy(int domain) {
    if (domain == 0) {
        _receiver.reset();
        return;
    }
    // Same order as in setDataReceiver(): the swapped-out reference outlives the lock.
    Interop::IDataReceiver downstream;
    std::lock_guard lock(_downstreamMutex);
    std::swap(downstream, _downstream);
}

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::Tracking2

/*
 * Supplies the two ends of the protocol tests and the glue between them. PacketLog collects what
 * the simulated encoder sends, and packetOf turns an entry into a packet for the interop; what
 * comes out lands in a recording end, where expectedDecoding and samePoint check it bit for bit.
 * The order inside the recording ends matters: the wire receiver and the decoded target store a
 * call before they refuse it, while the downstream refuses first, so a refused packet leaves no
 * trace in its list.
 */
#pragma once
// Recording ends of the tracking task for the protocol tests: a wire receiver, a decoded
// target and a downstream, each able to refuse with a chosen code and message and to tell
// when it is destroyed.

#include "protocol/HostDeviceInterop.h"
#include "protocol/OpticalPointsCompression.h"

#include <kestrovanix/sim/OpticalPointEncoder.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Kestrovanix::TrackingProtocolTest {

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::DeviceNetwork::Tasks::Zyl;
using InterfaceContract::ExceptionCode;
using InterfaceContract::ObjectPtr;
using Bytes = std::vector<std::uint8_t>;

// Sets *flag when destroyed.
struct DestructionFlag {
    // Borrowed, so the bool must outlive the object that holds this. Null means nobody is
    // watching.
    bool* flag = nullptr;
    ~DestructionFlag() {
        if (flag != nullptr) *flag = true;
    }
};

// A chosen refusal: code 0 accepts.
struct Refusal {
    ExceptionCode code = 0;
    std::string message;
    // The code stays set after a throw, so the refusal repeats on later calls until the test sets
    // it back to 0.
    void raiseIfSet() const {
        if (code != 0) throw InterfaceContract::Exception(code, message);
    }
};

// The wire face: records each call as (slot, payload bytes).
class RecordingWireReceiver
    : public InterfaceContract::Implements<RecordingWireReceiver, InterfaceContract::InterfacedObject,
                                           Tracking2::IDeviceToHost> {
public:
    struct Call {
        int slot;
        Bytes payload;
    };

// Expands to one interface method that passes its payload to record. The payload type decides how
// many bytes are stored, so the float of slot 4 gives sizeof(float) bytes.
#define KX_RECORD(slot, method, Payload)  \
    void method(const Payload& payload) { \
        record(slot, payload);            \
    }
    // Slots follow the order of this list. Groups of n full points take slot 9 + n and groups of n
    // differences take slot 18 + n, so opticalPointX8 is 17 and opticalPointDiffX8 is 26.
    KX_RECORD(3, frameStart, std::uint64_t)
    KX_RECORD(4, temperature, float)
    KX_RECORD(5, gyroscope, Tracking2::RawSample)
    KX_RECORD(6, accelerometer2, Tracking2::RawSample)
    KX_RECORD(7, accelerometer4, Tracking2::RawSample)
    KX_RECORD(8, accelerometer8, Tracking2::RawSample)
    KX_RECORD(9, accelerometer16, Tracking2::RawSample)
    KX_RECORD(10, opticalPoint, Tracking2::OpticalPoint)
    KX_RECORD(11, opticalPointX2, Tracking2::OpticalPointX2)
    KX_RECORD(12, opticalPointX3, Tracking2::OpticalPointX3)
    KX_RECORD(13, opticalPointX4, Tracking2::OpticalPointX4)
    KX_RECORD(14, opticalPointX5, Tracking2::OpticalPointX5)
    KX_RECORD(15, opticalPointX6, Tracking2::OpticalPointX6)
    KX_RECORD(16, opticalPointX7, Tracking2::OpticalPointX7)
    KX_RECORD(17, opticalPointX8, Tracking2::OpticalPointX8)
    KX_RECORD(18, opticalPointNew, Tracking2::OpticalPointNew)
    KX_RECORD(19, opticalPointDiff, Tracking2::OpticalPointDiff)
    KX_RECORD(20, opticalPointDiffX2, Tracking2::OpticalPointDiffX2)
    KX_RECORD(21, opticalPointDiffX3, Tracking2::OpticalPointDiffX3)
    KX_RECORD(22, opticalPointDiffX4, Tracking2::OpticalPointDiffX4)
    KX_RECORD(23, opticalPointDiffX5, Tracking2::OpticalPointDiffX5)
    KX_RECORD(24, opticalPointDiffX6, Tracking2::OpticalPointDiffX6)
    KX_RECORD(25, opticalPointDiffX7, Tracking2::OpticalPointDiffX7)
    KX_RECORD(26, opticalPointDiffX8, Tracking2::OpticalPointDiffX8)
    KX_RECORD(27, opticalPointDiffIncrement, Tracking2::OpticalPointDiffIncrement)
    KX_RECORD(28, opticalPointDiffCross, Tracking2::OpticalPointDiffCross)
#undef KX_RECORD

    std::vector<Call> calls;
    Refusal refusal;
    DestructionFlag destruction;

private:
    // Stores the payload as raw memory, so the type must be trivially copyable, and padding inside
    // it would show up among the bytes.
    template <class Payload>
    void record(int slot, const Payload& payload) {
        Bytes bytes(sizeof(Payload));
        std::memcpy(bytes.data(), &payload, sizeof(Payload));
        calls.push_back({slot, std::move(bytes)});
        // Comes after the push, so a test finds the refused call in calls as well.
        refusal.raiseIfSet();
    }
};

// The decoded face: records every call; refuses the frame start, or the point of a given
// position (counted from 0 over the target's life), when asked.
class RecordingTarget : public InterfaceContract::Implements<RecordingTarget, InterfaceContract::InterfacedObject,
                                                             Tracking::IDeviceToHost> {
public:
    // The slots here belong to the decoded face and differ from those of the wire receiver: a
    // point is 4 here, and temperature is 5 instead of 4. Fields that a slot does not use keep
    // their defaults.
    struct Call {
        int slot;
        ImageProcessing::OpticalPoint point{};
        std::uint64_t value = 0;
        Tracking2::RawSample sample{};
        float temperature = 0.0f;
    };

    void frameStart(const std::uint64_t& value) {
        calls.push_back({3, {}, value});
        frameStartRefusal.raiseIfSet();
    }
    void opticalPoint(const ImageProcessing::OpticalPoint& point) {
        calls.push_back({4, point});
        // The counter moves on even for the refused point, so one position is refused once: with
        // refusedPoint 2 the third point throws and the fourth passes. The default of -1 matches
        // no position. Clearing calls does not restart the count.
        if (pointsSeen++ == refusedPoint) pointRefusal.raiseIfSet();
    }
    void temperature(const float& value) { calls.push_back({5, {}, 0, {}, value}); }
    void gyroscope(const Tracking2::RawSample& sample) { calls.push_back({6, {}, 0, sample}); }
    void accelerometer2(const Tracking2::RawSample& sample) { calls.push_back({7, {}, 0, sample}); }
    void accelerometer4(const Tracking2::RawSample& sample) { calls.push_back({8, {}, 0, sample}); }
    void accelerometer8(const Tracking2::RawSample& sample) { calls.push_back({9, {}, 0, sample}); }
    void accelerometer16(const Tracking2::RawSample& sample) { calls.push_back({10, {}, 0, sample}); }

    // The points handed over since the last clear.
    std::vector<ImageProcessing::OpticalPoint> points() const {
        std::vector<ImageProcessing::OpticalPoint> result;
        for (const Call& call : calls)
            if (call.slot == 4) result.push_back(call.point);
        return result;
    }

    std::vector<Call> calls;
    Refusal frameStartRefusal;
    Refusal pointRefusal;
    int refusedPoint = -1;
    int pointsSeen = 0;
};

// A downstream that records packets, or refuses them.
class RecordingDownstream
    : public InterfaceContract::Implements<RecordingDownstream, InterfaceContract::InterfacedObject,
                                           Interop::IDataReceiver> {
public:
    struct Sent {
        std::uint8_t id;
        Bytes payload;
    };
    void packet(const Interop::Packet& packet) {
        // Refuses before recording, so sent holds accepted packets only.
        refusal.raiseIfSet();
        sent.push_back({packet.id, Bytes(packet.data, packet.data + packet.size)});
    }
    std::vector<Sent> sent;
    Refusal refusal;
    DestructionFlag destruction;
};

// The decoded form of a wire point, written from the table: size ((m + 32) * 2^e - 32) * 4,
// x / 65535 * 640 + 1 and y / 65535 * 480 + 1 as single-precision fused multiply-adds.
inline ImageProcessing::OpticalPoint expectedDecoding(std::uint16_t x, std::uint16_t y, std::uint8_t code) {
    // The top three bits are the exponent and the low five the mantissa. Code 40 gives e = 1 and m
    // = 8, so the size is (40 << 1) * 4 - 128 = 192; code 0 gives 0.
    const std::uint32_t e = code >> 5, m = code & 31;
    return {((m + 32) << e) * 4 - 128, std::fma(x / 65535.0f, 640.0f, 1.0f), std::fma(y / 65535.0f, 480.0f, 1.0f)};
}

// Compares floats exactly on purpose. The fused multiply-add rounds once, and a separate multiply
// and add could differ in the last bit and fail here.
inline bool samePoint(const ImageProcessing::OpticalPoint& a, const ImageProcessing::OpticalPoint& b) {
    return a.size == b.size && a.x == b.x && a.y == b.y;
}

// Collects the simulated tracker's packets.
class PacketLog : public Sim::TaskOutput {
public:
    void send(std::uint8_t id, Sim::ByteView payload) override {
        // The view does not own its bytes, so they are copied to outlast the call.
        packets.push_back({id, Bytes(payload.begin(), payload.end())});
    }
    struct Entry {
        std::uint8_t id;
        Bytes payload;
    };
    std::vector<Entry> packets;
};

// The packet points into the caller's vector. The vector must stay alive and unchanged for as long
// as the packet is used.
inline Interop::Packet packetOf(std::uint8_t id, const Bytes& payload) {
    return Interop::Packet{id, payload.data(), static_cast<std::uint32_t>(payload.size())};
}

}  // namespace Kestrovanix::TrackingProtocolTest

#pragma once
// The tracking task: its identifier, the messages of both directions laid out byte for byte as
// on the link, and the interfaces they travel through on the host.
//  - Tracking2::IDeviceToHost: the device's 26 wire messages, slot = message id + 3, each
//    payload by const reference;
//  - Tracking::IDeviceToHost: the same stream decoded (image points in pixels), the face that
//    consumers of the task implement; its slot order is not the wire order;
//  - Tracking::IHostToDevice: the host's commands, each with a fixed packet id.

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/math/vector.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace Kestrovanix::ImageProcessing {

// A decoded image point: size in pixels with 8 fraction bits, position in the pixels of a
// 640 x 480 image.
struct OpticalPoint {
    std::uint32_t size = 0;
    float x = 0.0f;
    float y = 0.0f;
};
static_assert(sizeof(OpticalPoint) == 12);

}  // namespace Kestrovanix::ImageProcessing

namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::Tracking2 {

static_assert(std::endian::native == std::endian::little, "payload records are read in place: little-endian only");

namespace Constants {
// The tracking task; stored as 30 7d c0 a6 cf e3 ed 44 b9 96 5f 96 99 83 92 e2.
inline constexpr InterfaceContract::InterfaceID TaskID =
    InterfaceContract::InterfaceID::parse("a6c07d30-e3cf-44ed-b996-5f96998392e2");
}  // namespace Constants

// Raw inertial sample (x, y, z).
using RawSample = KestrovanixMath::vector<std::int16_t, 3>;
static_assert(sizeof(RawSample) == 6);

#pragma pack(push, 1)

// A point as the tracker sends it: x and y across the image (0..65535), size code with the
// exponent in bits 7-5 and the mantissa in bits 4-0.
struct OpticalPoint {
    std::uint16_t x;
    std::uint16_t y;
    std::uint8_t sizeCode;

    friend constexpr bool operator==(const OpticalPoint&, const OpticalPoint&) = default;
};

// A difference to a reference point: dx and dy 10-bit, dsize 4-bit, two's complement.
// Byte 0 dx bits 7-0, byte 1 dy bits 7-0, byte 2 bits 1-0 dx bits 9-8, bits 3-2 dy bits 9-8,
// bits 7-4 dsize.
struct OpticalPointDiff {
    std::uint8_t bytes[3];

    constexpr int dx() const { return signExtend(bytes[0] | (bytes[2] & 0x3) << 8, 10); }
    constexpr int dy() const { return signExtend(bytes[1] | (bytes[2] >> 2 & 0x3) << 8, 10); }
    constexpr int dsize() const { return signExtend(bytes[2] >> 4, 4); }

    // The low 10 (dx, dy) and 4 (dsize) bits of the arguments.
    static constexpr OpticalPointDiff of(int dx, int dy, int dsize) {
        return {{static_cast<std::uint8_t>(dx & 0xFF), static_cast<std::uint8_t>(dy & 0xFF),
                 static_cast<std::uint8_t>((dx >> 8 & 0x3) | (dy >> 8 & 0x3) << 2 | (dsize & 0xF) << 4)}};
    }

    friend constexpr bool operator==(const OpticalPointDiff&, const OpticalPointDiff&) = default;

private:
    static constexpr int signExtend(int value, int bits) {
        return value >= 1 << (bits - 1) ? value - (1 << bits) : value;
    }
};

template <std::size_t N>
struct OpticalPointGroup {
    OpticalPoint points[N];
};
template <std::size_t N>
struct OpticalPointDiffGroup {
    OpticalPointDiff diffs[N];
};

using OpticalPointX2 = OpticalPointGroup<2>;
using OpticalPointX3 = OpticalPointGroup<3>;
using OpticalPointX4 = OpticalPointGroup<4>;
using OpticalPointX5 = OpticalPointGroup<5>;
using OpticalPointX6 = OpticalPointGroup<6>;
using OpticalPointX7 = OpticalPointGroup<7>;
using OpticalPointX8 = OpticalPointGroup<8>;
using OpticalPointDiffX2 = OpticalPointDiffGroup<2>;
using OpticalPointDiffX3 = OpticalPointDiffGroup<3>;
using OpticalPointDiffX4 = OpticalPointDiffGroup<4>;
using OpticalPointDiffX5 = OpticalPointDiffGroup<5>;
using OpticalPointDiffX6 = OpticalPointDiffGroup<6>;
using OpticalPointDiffX7 = OpticalPointDiffGroup<7>;
using OpticalPointDiffX8 = OpticalPointDiffGroup<8>;

// A point that was not in the previous frame, then the difference of the next one.
struct OpticalPointNew {
    OpticalPoint point;
    OpticalPointDiff diff;
};

// One reference skipped (its point vanished), then a difference to the following one.
struct OpticalPointDiffIncrement {
    OpticalPointDiff diff;
};

// Two neighbours that changed places: first is taken against the reference after the current
// one, second against the current one.
struct OpticalPointDiffCross {
    OpticalPointDiff first;
    OpticalPointDiff second;
};

#pragma pack(pop)

static_assert(sizeof(OpticalPoint) == 5 && alignof(OpticalPoint) == 1);
static_assert(offsetof(OpticalPoint, y) == 2 && offsetof(OpticalPoint, sizeCode) == 4);
static_assert(sizeof(OpticalPointDiff) == 3);
static_assert(sizeof(OpticalPointX2) == 10 && sizeof(OpticalPointX3) == 15 && sizeof(OpticalPointX4) == 20 &&
              sizeof(OpticalPointX5) == 25 && sizeof(OpticalPointX6) == 30 && sizeof(OpticalPointX7) == 35 &&
              sizeof(OpticalPointX8) == 40);
static_assert(sizeof(OpticalPointDiffX2) == 6 && sizeof(OpticalPointDiffX3) == 9 && sizeof(OpticalPointDiffX4) == 12 &&
              sizeof(OpticalPointDiffX5) == 15 && sizeof(OpticalPointDiffX6) == 18 &&
              sizeof(OpticalPointDiffX7) == 21 && sizeof(OpticalPointDiffX8) == 24);
static_assert(sizeof(OpticalPointNew) == 8 && offsetof(OpticalPointNew, diff) == 5);
static_assert(sizeof(OpticalPointDiffIncrement) == 3);
static_assert(sizeof(OpticalPointDiffCross) == 6 && offsetof(OpticalPointDiffCross, second) == 3);

// Device-to-host message ids: the method's slot in IDeviceToHost minus 3.
namespace MessageId {
inline constexpr std::uint8_t FrameStart = 0;
inline constexpr std::uint8_t Temperature = 1;
inline constexpr std::uint8_t Gyroscope = 2;
inline constexpr std::uint8_t Accelerometer2 = 3;
inline constexpr std::uint8_t Accelerometer4 = 4;
inline constexpr std::uint8_t Accelerometer8 = 5;
inline constexpr std::uint8_t Accelerometer16 = 6;
inline constexpr std::uint8_t OpticalPoint = 7;  // 7 + n - 1 for a group of n points
inline constexpr std::uint8_t OpticalPointNew = 15;
inline constexpr std::uint8_t OpticalPointDiff = 16;  // 16 + n - 1 for a group of n differences
inline constexpr std::uint8_t OpticalPointDiffIncrement = 24;
inline constexpr std::uint8_t OpticalPointDiffCross = 25;
inline constexpr std::uint8_t Last = 25;
}  // namespace MessageId

// Payload size of a device-to-host message; 0 for an id above 25.
constexpr std::uint32_t payloadSize(std::uint8_t id) {
    constexpr std::uint8_t sizes[MessageId::Last + 1] = {8,  4,  6, 6, 6, 6, 6,  5,  10, 15, 20, 25, 30,
                                                         35, 40, 8, 3, 6, 9, 12, 15, 18, 21, 24, 3,  6};
    return id <= MessageId::Last ? sizes[id] : 0;
}

KX_INTERFACE(IDeviceToHost, InterfaceContract::IInterface, "23af4210-981b-498b-9dbf-e5fa2242f11e",
             (frameStart, InRef<std::uint64_t>), (temperature, InRef<float>), (gyroscope, InRef<RawSample>),
             (accelerometer2, InRef<RawSample>), (accelerometer4, InRef<RawSample>), (accelerometer8, InRef<RawSample>),
             (accelerometer16, InRef<RawSample>), (opticalPoint, InRef<OpticalPoint>),
             (opticalPointX2, InRef<OpticalPointX2>), (opticalPointX3, InRef<OpticalPointX3>),
             (opticalPointX4, InRef<OpticalPointX4>), (opticalPointX5, InRef<OpticalPointX5>),
             (opticalPointX6, InRef<OpticalPointX6>), (opticalPointX7, InRef<OpticalPointX7>),
             (opticalPointX8, InRef<OpticalPointX8>), (opticalPointNew, InRef<OpticalPointNew>),
             (opticalPointDiff, InRef<OpticalPointDiff>), (opticalPointDiffX2, InRef<OpticalPointDiffX2>),
             (opticalPointDiffX3, InRef<OpticalPointDiffX3>), (opticalPointDiffX4, InRef<OpticalPointDiffX4>),
             (opticalPointDiffX5, InRef<OpticalPointDiffX5>), (opticalPointDiffX6, InRef<OpticalPointDiffX6>),
             (opticalPointDiffX7, InRef<OpticalPointDiffX7>), (opticalPointDiffX8, InRef<OpticalPointDiffX8>),
             (opticalPointDiffIncrement, InRef<OpticalPointDiffIncrement>),
             (opticalPointDiffCross, InRef<OpticalPointDiffCross>));

static_assert(sizeof(IDeviceToHost::Table) == (3 + 26) * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::Tracking2

namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::Tracking {

// Host-to-device packet ids and payload sizes of the three commands.
namespace CommandId {
inline constexpr std::uint8_t Exposure = 9;
inline constexpr std::uint8_t GyroscopeOffset = 10;
inline constexpr std::uint8_t ImageThreshold = 13;
}  // namespace CommandId

// The task's messages decoded. Not in wire order: keep apart from Tracking2::IDeviceToHost.
KX_INTERFACE(IDeviceToHost, InterfaceContract::IInterface, "4f33136a-310d-423d-89b8-9ff7f46e51ff",
             (frameStart, InRef<std::uint64_t>), (opticalPoint, InRef<ImageProcessing::OpticalPoint>),
             (temperature, InRef<float>), (gyroscope, InRef<Tracking2::RawSample>),
             (accelerometer2, InRef<Tracking2::RawSample>), (accelerometer4, InRef<Tracking2::RawSample>),
             (accelerometer8, InRef<Tracking2::RawSample>), (accelerometer16, InRef<Tracking2::RawSample>));

// The host's commands: exposure (packet 9, 4 bytes), gyroscopeOffset (10, 4 bytes),
// imageThreshold (13, 1 byte), each value little-endian.
KX_INTERFACE(IHostToDevice, InterfaceContract::IInterface, "a4c0c780-bb99-4de9-b7e5-a783a9e8144b",
             (exposure, InRef<std::uint32_t>), (gyroscopeOffset, InRef<std::uint32_t>),
             (imageThreshold, InRef<std::uint8_t>));

static_assert(sizeof(IDeviceToHost::Table) == (3 + 8) * sizeof(void*));
static_assert(sizeof(IHostToDevice::Table) == (3 + 3) * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::Tracking

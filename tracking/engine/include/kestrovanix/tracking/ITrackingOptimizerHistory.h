#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/OpticRay.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Kestrovanix::Zyl::Tracking {

using Environment::MarkerIndex;

// Index of a ray within its frame; NoRay for none.
using RayIndex = std::uint32_t;
constexpr RayIndex NoRay = 0xFFFFFFFF;

// Bits of a history frame's flags.
using HistoryFrameFlags = std::uint32_t;
constexpr HistoryFrameFlags AccelerometerOverflow = 1;  // an accelerometer sample read a clipped value
constexpr HistoryFrameFlags GyroscopeOverflow = 2;      // a gyroscope sample read a clipped value

// A ray of a history frame, its link to a ray of the previous (older) frame and its marker.
struct HistoryRay {
    OpticRay optic;
    RayIndex previousRay = NoRay;
    MarkerIndex marker = Environment::NoMarker;           // or DroppedMarker; above 0xFFFFFFF0 never an index
    InterfaceContract::LongBool markerConfirmed = false;  // from a full match, or carried from one
};

static_assert(std::is_trivially_copyable_v<HistoryRay> && std::is_standard_layout_v<HistoryRay>);
static_assert(sizeof(HistoryRay) == 60 && offsetof(HistoryRay, previousRay) == 48 &&
              offsetof(HistoryRay, marker) == 52 && offsetof(HistoryRay, markerConfirmed) == 56);

// The optimizer's window of frames, k = 0 the newest. Every k outside [0, frames count) fails
// with 0x80070057 "k: out of range" and writes nothing. Must not be read while the optimizer
// iterates.
KX_INTERFACE(ITrackingOptimizerHistory, InterfaceContract::IInterface, "B938C250-F538-4857-BDFC-3E44C69D0E23",
             (getCapacity, Out<std::int32_t>), (getFramesCount, Out<std::int32_t>),
             (getFrameRaysAt, In<std::int32_t>, OutArray<HistoryRay>),
             (getInertialUpAt, In<std::int32_t>, Out<KestrovanixMath::vector<float, 3>>),
             (getInertialLeapAt, In<std::int32_t>, Out<InertialLeap<float>>),
             (getFrameFlagsAt, In<std::int32_t>, Out<HistoryFrameFlags>));

}  // namespace Kestrovanix::Zyl::Tracking

#pragma once
// The tracking cotask classes of the library, as tools name them across the contract.

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking {

enum class TrackingVariant : std::int32_t {
    LegacyZylTracking = 0,     // Legacy::ZylTracking
    LegacyTrackingCotask = 1,  // Legacy::TrackingCotask
    TrackingCotask2 = 2,       // the default cotask
};

static_assert(sizeof(TrackingVariant) == 4);

}  // namespace Kestrovanix::Zyl::Tracking

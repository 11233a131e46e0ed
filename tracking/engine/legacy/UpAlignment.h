#pragma once

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// The rotation that turns the measured up (a unit vector, tracker frame) onto +Y. Straight
// down has no shortest turn: a half turn about X is taken.
inline KestrovanixMath::quaternion<float> upAlignment(const KestrovanixMath::vector<float, 3>& up) {
    if (!(1.0f + up.y() > 0.0f)) return {1.0f, 0.0f, 0.0f, 0.0f};
    return KestrovanixMath::normalized(KestrovanixMath::quaternionFromToNn(up, KestrovanixMath::UnitY{}));
}

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

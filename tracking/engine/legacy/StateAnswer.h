#pragma once

#include "legacy/MultithreadData.h"

#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/State.h>

#include <cmath>
#include <stdexcept>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// The legacy cotasks' answers to getState and getExtrapolatedState, from a reading of the
// shared block. The angular velocity stays in the tracker (body) frame while the rotation is
// turned into the optics frame: tools rely on both variants answering so.

// A look-ahead or window beyond this, or not finite, is refused: 0x80070057.
inline void checkSeconds(float seconds) {
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e6f)
        throw std::invalid_argument("seconds: must be finite, within \u00b11e6");
}

inline State stateOf(const MultithreadData::Reading& reading, const KestrovanixMath::quaternion<float>& bodyToOptics,
                     const KestrovanixMath::vector<float, 3>& angularVelocity) {
    State s;
    s.pose.position = reading.state.position;
    s.pose.rotation = reading.state.rotation * bodyToOptics;
    s.velocity = reading.state.velocity;
    s.localAngularVelocity = angularVelocity;
    s.stability = reading.stability;
    return s;
}

// Seconds ahead at the constant velocity and angular velocity (no acceleration term), then
// re-expressed for the placement of the tracker on the object that carries it.
inline State extrapolated(const State& now, const KestrovanixMath::poseP3Q<float>& placement, float seconds) {
    const KestrovanixMath::vector<float, 3>& w = now.localAngularVelocity;
    const KestrovanixMath::quaternion<float> ahead =
        now.pose.rotation * KestrovanixMath::quaternionFromRotationVector(w * seconds);
    const KestrovanixMath::quaternion<float> R = ahead * KestrovanixMath::inverse(placement.rotation);
    const KestrovanixMath::vector<float, 3> W = KestrovanixMath::mul(placement.rotation, w);
    State s;
    s.pose.position = now.pose.position + now.velocity * seconds - KestrovanixMath::mul(R, placement.position);
    s.pose.rotation = R;
    s.velocity = now.velocity + KestrovanixMath::mul(R, KestrovanixMath::cross(placement.position, W));
    s.localAngularVelocity = W;
    s.stability = now.stability;
    return s;
}

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

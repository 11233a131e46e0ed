#pragma once

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/OptimizerState.h>

namespace Kestrovanix::Zyl::Tracking {

// Carries state across the leap, from the leap's start to its end, with the state's own
// accelerometer bias; gravity, which the leap leaves out, enters here. Position and velocity
// move with the rotation of the leap's start.
inline void forwardStep(OptimizerState& state, const InertialLeap<float>& leap) {
    const float dt = leap.dt;
    const KestrovanixMath::vector<float, 3> gravityDrop(0.0f, 4.905f * dt * dt, 0.0f);
    const KestrovanixMath::vector<float, 3> gravityLoss(0.0f, 9.81f * dt, 0.0f);
    state.position += state.velocity * dt +
                      KestrovanixMath::mul(state.rotation, leap.dpWithBias(state.accelerometerBias)) - gravityDrop;
    state.velocity += KestrovanixMath::mul(state.rotation, leap.dvWithBias(state.accelerometerBias)) - gravityLoss;
    state.rotation = state.rotation * leap.dq;
}

}  // namespace Kestrovanix::Zyl::Tracking

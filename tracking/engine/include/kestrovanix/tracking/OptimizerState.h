#pragma once
// The optimizers' state of the tracker. It crosses the contract inside the optimizer's status
// and the residual calculator's creation, so its layout is fixed.

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>

#include <cstddef>
#include <type_traits>

namespace Kestrovanix::Zyl::Tracking {

struct OptimizerState {
    KestrovanixMath::vector<float, 3> position;   // tracker frame origin, world, metres (+Y up)
    KestrovanixMath::quaternion<float> rotation;  // tracker frame to world
    KestrovanixMath::vector<float, 3> velocity;   // world, m/s
    // In g, added to the measured acceleration: it enters every leap as b * J.
    KestrovanixMath::vector<float, 3> accelerometerBias;
};

static_assert(std::is_trivially_copyable_v<OptimizerState> && std::is_standard_layout_v<OptimizerState>);
static_assert(sizeof(OptimizerState) == 52 && alignof(OptimizerState) == 4);
static_assert(offsetof(OptimizerState, rotation) == 12 && offsetof(OptimizerState, velocity) == 28 &&
              offsetof(OptimizerState, accelerometerBias) == 40);

}  // namespace Kestrovanix::Zyl::Tracking

#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/ITrackingOptimizerHistory.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/OpticRay.h>
#include <kestrovanix/tracking/OptimizerState.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Kestrovanix::Zyl::Tracking {

// What the last optimizer iteration published.
struct OptimizerStatus {
    OptimizerState state;
    float quality = 0;                          // fourth-smallest eigenvalue of the last solve; 0 when none
    std::uint32_t iterationCount = 0;           // iterations that consumed frames
    std::int64_t stateTime = 0;                 // corporate-clock ticks at which state holds
    std::int64_t frameTime = 0;                 // ticks of the newest consumed frame
    InterfaceContract::LongBool valid = false;  // the last solve succeeded
};

static_assert(std::is_trivially_copyable_v<OptimizerStatus> && std::is_standard_layout_v<OptimizerStatus>);
static_assert(offsetof(OptimizerStatus, quality) == 52 && offsetof(OptimizerStatus, iterationCount) == 56 &&
              offsetof(OptimizerStatus, stateTime) == 64 && offsetof(OptimizerStatus, frameTime) == 72 &&
              offsetof(OptimizerStatus, valid) == 80 && sizeof(OptimizerStatus) == 88);

// The sliding-window optimizer.
//  - getEnvironment(out), getHistory(out): counted references.
//  - addTrackingFrame(time, rays, up, leap, accelerometerOverflow, gyroscopeOverflow): queues a
//    frame (time in corporate-clock ticks; rays and up in the tracker frame; the leap leads to
//    the next frame). A non-finite or zero up, or a non-finite or negative leap duration,
//    fails with 0x80070057 and queues nothing.
//  - doIteration(): consumes the queued frames; an environment's failure comes back here.
//  - getOptimizerStatus(out).
KX_INTERFACE(ITrackingOptimizer, InterfaceContract::IInterface, "C9673B42-2DCD-4EC4-AC64-5219B14947D7",
             (getEnvironment, OutItf<Environment::IEnvironment>), (getHistory, OutItf<ITrackingOptimizerHistory>),
             (addTrackingFrame, In<std::int64_t>, InArray<OpticRay>, In<KestrovanixMath::vector<float, 3>>,
              In<InertialLeap<float>>, In<InterfaceContract::LongBool>, In<InterfaceContract::LongBool>),
             (doIteration), (getOptimizerStatus, Out<OptimizerStatus>));

}  // namespace Kestrovanix::Zyl::Tracking

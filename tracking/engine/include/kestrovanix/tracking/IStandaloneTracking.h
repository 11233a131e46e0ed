#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/tracking/ITrackingOptimizer.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/State.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking {

// The optimizer with the stage machine and the extrapolator on top.
//  - addIncompleteLeap(time, leap): the leap integrated so far in the frame that began at time.
//  - getState(window, out): the state at the newest data time, the angular velocity taken over
//    |window| ticks.
//  - getExtrapolatedState(ahead, out): the state `ahead` ticks past the newest data (before it
//    when negative).
// Durations beyond +-1e13 ticks fail with 0x80070057.
KX_INTERFACE(IStandaloneTracking, ITrackingOptimizer, "64FC02C3-9E82-405E-AD98-194ACC3C653E",
             (addIncompleteLeap, In<std::int64_t>, In<InertialLeap<float>>), (getState, In<std::int64_t>, Out<State>),
             (getExtrapolatedState, In<std::int64_t>, Out<State>));

}  // namespace Kestrovanix::Zyl::Tracking

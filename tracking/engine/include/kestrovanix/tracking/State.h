#pragma once
// The tracker's state as the tracking library hands it to its clients. It crosses the contract
// by value, so its layout is fixed.

#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/vector.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Kestrovanix::Zyl::Tracking {

// The codes of Stability::stage.
enum class TrackingStage : std::int32_t {
    Initialization = 0,     // no frame queued yet; clients send nothing
    Tracking3Dof = 1,       // orientation only; the position is held
    Tracking6Dof = 2,       // the optimizer reports a valid pose
    TrackingBlind6Dof = 3,  // pose carried by inertia alone, for a bounded time
};

struct Stability {
    std::int32_t stage = 0;  // a TrackingStage code
    float value = 0;
};

struct State {
    KestrovanixMath::poseP3Q<float> pose;                    // metres, world frame (+Y up)
    KestrovanixMath::vector<float, 3> velocity;              // m/s, world frame
    KestrovanixMath::vector<float, 3> localAngularVelocity;  // rad/s, body frame
    Stability stability;
};

static_assert(std::is_trivially_copyable_v<Stability> && sizeof(Stability) == 8);
static_assert(std::is_trivially_copyable_v<State> && std::is_standard_layout_v<State>);
static_assert(sizeof(State) == 60 && alignof(State) == 4);
static_assert(offsetof(State, velocity) == 28 && offsetof(State, localAngularVelocity) == 40 &&
              offsetof(State, stability) == 52);

}  // namespace Kestrovanix::Zyl::Tracking

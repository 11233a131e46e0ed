#pragma once

#include "optimizer/TrackingOptimizer.h"
#include "standalone/TrackingExtrapolator.h"

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/tracking/IStandaloneTracking.h>
#include <kestrovanix/tracking/KestrovanixCorporateClock.h>
#include <kestrovanix/tracking/State.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace Kestrovanix::Zyl::Tracking {

// The optimizer, the extrapolator and the stage machine that decides what is trusted: nothing
// yet, the orientation only, the full pose, or the pose carried by inertia alone for a bounded
// time. Frames and incomplete leaps come from the device thread, doIteration from one worker,
// the read-outs from the consumer. The stage fields live under the optimizer's mutex, the
// extrapolator under a mutex of its own; no path holds both.
class StandaloneTracking : public InterfaceContract::Implements<StandaloneTracking, InterfaceContract::InterfacedObject,
                                                                IStandaloneTracking> {
public:
    using Clock = KestrovanixCorporateClock;
    using vec3 = KestrovanixMath::vector<float, 3>;

    static constexpr std::size_t extrapolatorCapacity = 32;
    // The window of a look-back, which has no look-ahead to size it: 16 ms.
    static constexpr Clock::duration lookBackWindow{160000};
    // About 11.5 days: far beyond any use, and sums of two stay clear of overflow.
    static constexpr std::int64_t durationLimit = 10'000'000'000'000;

    StandaloneTracking(const Environment::IEnvironment& environment, float sphereD);

    void addTrackingFrame(Clock::time_point time, std::span<const OpticRay> rays, const vec3& up,
                          const InertialLeap<float>& leap, bool accelerometerSaturated, bool gyroscopeSaturated);
    void addIncompleteLeap(Clock::time_point time, const InertialLeap<float>& leap);
    // An error of the optimizer's step comes back after the stage step has run.
    void doIteration();
    State getExtrapolatedState(Clock::duration ahead, Clock::duration window) const;
    State getExtrapolatedState(Clock::duration ahead) const;
    State getState(Clock::duration window) const;
    OptimizerStatus getOptimizerStatus() const { return _optimizer->getOptimizerStatus(); }

    // IStandaloneTracking
    void getEnvironment(Environment::IEnvironment& environment) const { _optimizer->getEnvironment(environment); }
    void getHistory(ITrackingOptimizerHistory& history) const { _optimizer->getHistory(history); }
    // Refuses what the optimizer's face refuses.
    void addTrackingFrame(std::int64_t time, std::span<const OpticRay> rays, const vec3& up,
                          const InertialLeap<float>& leap, InterfaceContract::LongBool accelerometerSaturated,
                          InterfaceContract::LongBool gyroscopeSaturated);
    void getOptimizerStatus(OptimizerStatus& status) const { status = getOptimizerStatus(); }
    void addIncompleteLeap(std::int64_t time, const InertialLeap<float>& leap);
    void getState(std::int64_t window, State& state) const;
    void getExtrapolatedState(std::int64_t ahead, State& state) const;

private:
    using Frames = std::vector<TrackingOptimizerHistoryFrame>;

    void addCompleteLeap(Clock::time_point time, const InertialLeap<float>& leap);
    // With the optimizer's mutex held.
    void stageStep();
    void leaveOptics(Clock::time_point t);
    void followBlind(Clock::time_point t);
    static void deadReckon(OptimizerState& state, const Frames& frames, bool tiltCorrection);

    const InterfaceContract::ObjectPtr<TrackingOptimizer> _optimizer;
    float _blindTimeLimit = 0.0f;  // seconds
    mutable std::mutex _extrapolatorMutex;
    TrackingExtrapolator _extrapolator;  // guarded by _extrapolatorMutex
    // These under the optimizer's mutex.
    Stability _stability;
    vec3 _heldPosition;
    float _lastTrackingValue = 0.0f;
    Clock::time_point _blindStart;
};

}  // namespace Kestrovanix::Zyl::Tracking

#pragma once

#include "cotasks/TrackingCotaskBase.h"
#include "inertial/AngularVelocityReconstructor.h"
#include "legacy/MultithreadData.h"
#include "legacy/Optimizer.h"

#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/tracking/ITrackingCotask.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/KestrovanixCorporateClock.h>
#include <kestrovanix/tracking/OpticRay.h>
#include <kestrovanix/tracking/State.h>

#include <mutex>
#include <span>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// Tracking variant 1: the current cotask base's frames go to the legacy optimizer thread, and
// the state it publishes is answered, carried through the frames queued since and the leap in
// progress. Locks: _leapMutex before the shared block's; the first frame's set-up takes the
// block's alone; the optimizer thread takes only the block's.
class TrackingCotask
    : public TrackingCotaskBase,
      public InterfaceContract::Implements<TrackingCotask, InterfaceContract::LifeTimeController<0>, ITrackingCotask> {
public:
    static constexpr std::size_t BucketCount = 32;
    static constexpr std::size_t RecordsPerBucket = 10;

    TrackingCotask(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                   const Environment::IEnvironment& environment);
    TrackingCotask(const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                   const Environment::IEnvironment& environment);

    // seconds: the window of the angular velocity; zero or less gives none.
    State getState(float seconds);
    State getExtrapolatedState(const KestrovanixMath::poseP3Q<float>& placement, float seconds);
    // ITrackingCotask.
    void getState(float seconds, State& state) { state = getState(seconds); }
    void getExtrapolatedState(const KestrovanixMath::poseP3Q<float>& placement, float seconds, State& state) {
        state = getExtrapolatedState(placement, seconds);
    }

protected:
    // Queues the stop frame, joins the optimizer thread, then drops the host stream.
    void kdnFinalize() override;
    void handleTrackingFrame(TimePoint time, std::span<const OpticRay> rays,
                             const KestrovanixMath::vector<float, 3>& up, const InertialLeap<float>& leap,
                             bool accelerometerSaturated, bool gyroscopeSaturated) override;
    void handleIncompleteInertialLeapProgress(TimePoint time, const InertialLeap<float>& leap) override;

private:
    using AngularVelocity = AngularVelocityReconstructor<float, BucketCount>;

    void startOnFirstFrame(const KestrovanixMath::vector<float, 3>& up);

    Environment::IEnvironment _environment;
    MultithreadData _shared;
    KestrovanixMath::quaternion<float> _bodyToOptics;
    Optimizer _optimizer;
    std::mutex _leapMutex;  // guards the two below
    InertialLeap<float> _incompleteLeap;
    AngularVelocity _angularVelocity;
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

#pragma once

#include "legacy/Cotask.h"
#include "legacy/InertialData.h"
#include "legacy/MultithreadData.h"
#include "legacy/Optimizer.h"
#include "legacy/Ray.h"

#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/tracking/ITrackingCotask.h>
#include <kestrovanix/tracking/State.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// Tracking variant 0: on the legacy cotask base it collects each camera frame's rays,
// integrates the inertial samples into one leap per frame, orients the tracker from the
// measured up once the up collector is warm, queues every finished frame for the legacy
// optimizer thread, drives the tracker's exposure to a fixed value and answers the state.
// Locks: _inertial's mutex before the shared block's; the optimizer thread takes only the
// block's.
class ZylTracking
    : public Cotask,
      public InterfaceContract::Implements<ZylTracking, InterfaceContract::LifeTimeController<0>, ITrackingCotask> {
public:
    // Frame starts before this many collected up entries only empty the leap.
    static constexpr std::uint64_t WarmUpEntries = 500;
    static constexpr std::uint32_t FixedExposure = 10;

    ZylTracking(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                const Environment::IEnvironment& environment);

    // seconds: the window of the angular velocity, 1/2000 s per gyroscope step, 1 to 128
    // steps; a negative window takes the newest step.
    State getState(float seconds);
    // The state seconds ahead, for the placement.
    State getExtrapolatedState(const KestrovanixMath::poseP3Q<float>& placement, float seconds);
    // ITrackingCotask.
    void getState(float seconds, State& state) { state = getState(seconds); }
    void getExtrapolatedState(const KestrovanixMath::poseP3Q<float>& placement, float seconds, State& state) {
        state = getExtrapolatedState(placement, seconds);
    }

protected:
    void handleAccelerometer(const vec3& acceleration) override;
    void handleGyroscope(const vec3& rotation) override;
    void handleFrameStart(const std::uint64_t& time) override;
    void handleMidSpacePoint(const vec2& middle, std::uint32_t size) override;
    // Queues the stop frame, joins the optimizer thread, then drops the host stream.
    void kdnFinalize() override;

private:
    void orientFromUp(const vec3& up);
    void autoExposureFixed();

    Environment::IEnvironment _environment;
    MultithreadData _shared;
    Optimizer _optimizer;
    std::unique_ptr<InertialData> _inertial;
    std::uint32_t _appliedExposure = 1;
    std::uint32_t _requestedExposure = FixedExposure;
    bool _framesStarted = false;
    vec3 _up{0.0f, 1.0f, 0.0f};  // at the last frame start, tracker frame
    std::vector<Ray> _rays;      // of the frame being collected
    KestrovanixMath::quaternion<float> _bodyToOptics;
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

#pragma once
// The default tracking cotask: every frame and incomplete leap of the base goes into one
// standalone tracker whose iterations run on a worker thread of this cotask; the consumer
// reads the state at the newest data, or extrapolated and re-expressed for a placement.
//
// Threads: the packet thread queues frames and gives at most one pending wake; the worker
// runs one iteration per wake; the consumer reads states. _wakeMutex guards only the wake
// handshake and is never held with the tracker's locks.

#include "cotasks/TrackingCotaskBase.h"
#include "standalone/StandaloneTracking.h"

#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/tracking/ITrackingCotask.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Kestrovanix::Zyl::Tracking {

class TrackingCotask2 final
    : public TrackingCotaskBase,
      public InterfaceContract::Implements<TrackingCotask2, InterfaceContract::LifeTimeController<0>, ITrackingCotask> {
public:
    TrackingCotask2(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                    Environment::IEnvironment environment);
    TrackingCotask2(const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                    Environment::IEnvironment environment);
    ~TrackingCotask2() override;

    // Consumer thread. seconds must be finite and within +-1e6 (std::invalid_argument).
    void getState(float seconds, State& state) const;
    void getExtrapolatedState(const KestrovanixMath::poseP3Q<float>& placement, float seconds, State& state) const;

    // Wakes given and not yet taken by the worker: never more than one.
    std::uint64_t pendingWakes() const { return _pendingWakes.load(); }
    const KestrovanixMath::quaternion<float>& opticsToBodyInverse() const { return _opticsToBodyInverse; }

    // seconds as clock ticks, the product taken in single precision.
    static KestrovanixCorporateClock::duration ticksOf(float seconds);

private:
    void completeConstruction();
    void handleTrackingFrame(TimePoint time, std::span<const OpticRay> rays,
                             const KestrovanixMath::vector<float, 3>& up, const InertialLeap<float>& leap,
                             bool accelerometerSaturated, bool gyroscopeSaturated) override;
    void handleIncompleteInertialLeapProgress(TimePoint time, const InertialLeap<float>& leap) override;
    // Both stop the worker; only the user's side joins it (the network's may run on any thread).
    void userFinalize() override;
    void kdnFinalize() override;

    void wake();
    void stopAndJoin();
    void workerLoop();

    std::thread _worker;
    const std::uint64_t _wakeLimit = 1;
    std::atomic<std::uint64_t> _pendingWakes{0};
    std::mutex _wakeMutex;  // guards the wake handshake only
    std::condition_variable _wakeCondition;
    std::atomic<bool> _stop{false};
    Environment::IEnvironment _environment;
    StandaloneTracking _tracking;
    KestrovanixMath::quaternion<float> _opticsToBodyInverse;
};

}  // namespace Kestrovanix::Zyl::Tracking

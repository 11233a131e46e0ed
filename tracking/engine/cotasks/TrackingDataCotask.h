#pragma once
// The raw-data cotask: a tracking cotask base that hands every frame, every fourth-sample
// leap and the end of the task to its creator's callback instead of tracking. The callback is
// called without a lock: frames and leaps on the packet thread, the end on the thread that
// releases the device side.

#include "cotasks/TrackingCotaskBase.h"

#include <kestrovanix/tracking/ITrackingDataCotask.h>

namespace Kestrovanix::Zyl::Tracking {

class TrackingDataCotask final
    : public TrackingCotaskBase,
      public InterfaceContract::Implements<TrackingDataCotask, InterfaceContract::LifeTimeController<0>,
                                           ITrackingDataCotask> {
public:
    TrackingDataCotask(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                       ITrackingDataCallback callback);
    TrackingDataCotask(const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                       ITrackingDataCallback callback);

    void getOpticsToBodyRotation(KestrovanixMath::quaternion<float>& rotation) const;
    // Any thread: the base sends it at the next frame start.
    void setExposure(std::uint32_t exposure) { setRequestedExposure(exposure); }

private:
    // Drops the command stream, then tells the callback; a callback's failure reaches the
    // release, which logs it and leaves the task unfinished.
    void kdnFinalize() override;
    void handleTrackingFrame(TimePoint time, std::span<const OpticRay> rays,
                             const KestrovanixMath::vector<float, 3>& up, const InertialLeap<float>& leap,
                             bool accelerometerSaturated, bool gyroscopeSaturated) override;
    void handleIncompleteInertialLeapProgress(TimePoint time, const InertialLeap<float>& leap) override;

    ITrackingDataCallback _callback;
};

}  // namespace Kestrovanix::Zyl::Tracking

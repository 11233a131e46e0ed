/*
 * Forwards the base's frames and leaps straight to a callback, leaving out their times, and
 * reports the end of the task there too. The calls are made on the delivering thread, so a slow
 * callback holds up the packets behind it.
 */
#include "cotasks/TrackingDataCotask.h"

#include <stdexcept>

namespace Kestrovanix::Zyl::Tracking {

namespace {

// Runs as a member initialiser, after the base has read its properties, so a failing read is
// reported before a null callback.
ITrackingDataCallback requireCallback(ITrackingDataCallback callback) {
    if (!callback) throw std::invalid_argument("callback: must not be null");
    return callback;
}

}  // namespace

TrackingDataCotask::TrackingDataCotask(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                                       ITrackingDataCallback callback)
    : TrackingCotaskBase(network, node), _callback(requireCallback(std::move(callback))) {}

TrackingDataCotask::TrackingDataCotask(const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                                       ITrackingDataCallback callback)
    : TrackingCotaskBase(properties), _callback(requireCallback(std::move(callback))) {}

void TrackingDataCotask::getOpticsToBodyRotation(KestrovanixMath::quaternion<float>& rotation) const {
    rotation = KestrovanixMath::quaternionFromRotationVector(optics().values().opticsToBodyRotation);
}

void TrackingDataCotask::kdnFinalize() {
    TrackingCotaskBase::kdnFinalize();
    _callback.onTaskFinished();
}

void TrackingDataCotask::handleTrackingFrame(TimePoint, std::span<const OpticRay> rays,
                                             const KestrovanixMath::vector<float, 3>& up,
                                             const InertialLeap<float>& leap, bool accelerometerSaturated,
                                             bool gyroscopeSaturated) {
    // rays points into the base's buffer, which is cleared after this returns, so the callback
    // must copy what it wants to keep. If it throws, the base hands the frame on again.
    _callback.onTrackingFrame(rays, up, leap, accelerometerSaturated, gyroscopeSaturated);
}

void TrackingDataCotask::handleIncompleteInertialLeapProgress(TimePoint, const InertialLeap<float>& leap) {
    _callback.onIncompleteInertialLeapProgress(leap);
}

}  // namespace Kestrovanix::Zyl::Tracking

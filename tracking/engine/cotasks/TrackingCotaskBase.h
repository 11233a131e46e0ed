#pragma once
// The host-side client of the tracking task on one tracker node, the common base of the
// current tracking cotasks. It reads the node's calibration and view angle, turns image
// points into rays and inertial samples into a leap and an up direction, and at each frame
// start hands the finished frame to the derived cotask.
//
// Domain 0 is the user's (Client::Cotask); domain 1 is held by the connection's
// decompression stage through the IDeviceToHost face. Every handler runs on the thread that
// delivers the task's packets, one at a time; the frame state has no lock.

#include "inertial/LeapIntegrator.h"
#include "inertial/UpCollector.h"

#include <kestrovanix/devicenetwork/Cotask.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/optics/CotaskOpticsModel.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/KestrovanixCorporateClock.h>
#include <kestrovanix/tracking/OpticRay.h>
#include <kestrovanix/tracking/PacketFilters.h>
#include <kestrovanix/tracking/TrackingTaskProtocol.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Kestrovanix::Zyl::Tracking {

class TrackingCotaskBase
    : public DeviceNetwork::Client::Cotask,
      public InterfaceContract::Implements<TrackingCotaskBase, InterfaceContract::LifeTimeController<1>,
                                           DeviceNetwork::Tasks::Zyl::Tracking::IDeviceToHost> {
public:
    using RawSample = DeviceNetwork::Tasks::Zyl::Tracking2::RawSample;
    using TimePoint = KestrovanixCorporateClock::time_point;

    static constexpr std::uint32_t warmUpExposure = 10;
    // Weighted entries of the up collector before frames are handed on.
    static constexpr std::uint64_t warmUpEntries = 500;
    static constexpr float fallbackViewAngle = 2.0f;
    static constexpr std::int64_t ticksPerSample = 5000;

    // Read "sys/MaximumViewAngle.b", then "sys/GeometrySettings.b"; a failing read or a
    // record that cannot be read fails construction with that error.
    TrackingCotaskBase(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node);
    explicit TrackingCotaskBase(const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties);
    ~TrackingCotaskBase() override;

    // The connection to start the task with: device packets given to it reach the handlers
    // below, and the exposure commands leave through the receiver set on it.
    DeviceNetwork::Interop::IConnection getConnection();

    // IDeviceToHost, on the packet thread.
    void frameStart(const std::uint64_t& value);
    void opticalPoint(const ImageProcessing::OpticalPoint& point);
    void temperature(const float& value);
    void gyroscope(const RawSample& sample);
    void accelerometer2(const RawSample& sample) { handleRawAccelerometerSample<2>(sample); }
    void accelerometer4(const RawSample& sample) { handleRawAccelerometerSample<4>(sample); }
    void accelerometer8(const RawSample& sample) { handleRawAccelerometerSample<8>(sample); }
    void accelerometer16(const RawSample& sample);

    // A raw sample at range N (g for the accelerometer, degrees for the gyroscope at N = 1),
    // before correction.
    template <int N>
    static KestrovanixMath::vector<float, 3> scaleRawSample(const RawSample& sample) {
        constexpr float scale = static_cast<float>(N) / 32768.0f;
        return {sample[0] * scale, sample[1] * scale, sample[2] * scale};
    }

    // Any thread; sent at the next frame start that hands a frame on.
    void setRequestedExposure(std::uint32_t exposure) { _requestedExposure.store(exposure); }

    // The squared middle-plane radius at the maximum view angle.
    float viewLimit() const { return _viewLimit; }
    const CotaskOpticsModel& optics() const { return *_optics; }
    float sphereD() const { return _optics->values().sphereD; }

protected:
    void completeConstruction(std::span<const std::uint8_t> calibration, std::span<const std::uint8_t> viewAngle);
    void applyMaximumViewAngle(std::span<const std::uint8_t> bytes);
    void applyRequestedExposure();

    // Both drop the host-to-device stream; messages still delivered are processed as before.
    void userFinalize() override;
    void kdnFinalize() override;

    // Hooks on the packet thread. A frame's leap leads from time to the next frame's start.
    // When handleTrackingFrame raises, the frame is kept and handed on again, extended, at the
    // next frame start.
    virtual void handleTrackingFrame(TimePoint time, std::span<const OpticRay> rays,
                                     const KestrovanixMath::vector<float, 3>& up, const InertialLeap<float>& leap,
                                     bool accelerometerSaturated, bool gyroscopeSaturated) = 0;
    virtual void handleIncompleteInertialLeapProgress(TimePoint time, const InertialLeap<float>& leap) = 0;

private:
    template <int N>
    void handleRawAccelerometerSample(const RawSample& sample) {
        addAcceleration(scaleRawSample<N>(sample));
    }
    void addAcceleration(const KestrovanixMath::vector<float, 3>& sample);
    void recomputeUp();
    static TimePoint timeOfSample(std::uint64_t sampleCount);

    DeviceNetwork::Client::SafeStream<DeviceNetwork::Tasks::Zyl::Tracking::IHostToDevice> _hostToDevice;
    std::unique_ptr<CotaskOpticsModel> _optics;
    float _temperature = 35.0f;
    float _viewLimit = 0.0f;
    std::vector<OpticRay> _rays;
    std::unique_ptr<LeapIntegrator<double>> _leap;
    std::unique_ptr<UpCollector<double>> _upCollector;
    KestrovanixMath::vector<double, 3> _up{0.0, 1.0, 0.0};
    bool _accelerometerSaturated = false;
    bool _gyroscopeSaturated = false;
    std::atomic<std::uint32_t> _requestedExposure{warmUpExposure};
    std::uint32_t _appliedExposure = 0;
    std::uint64_t _gyroscopeSampleCount = 0;
    std::uint64_t _frameStartSampleCount = 0;
};

}  // namespace Kestrovanix::Zyl::Tracking

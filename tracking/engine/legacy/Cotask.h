#pragma once

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/devicenetwork/Cotask.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/devicenetwork/Interop.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/optics/CotaskOpticsModel.h>
#include <kestrovanix/tracking/TrackingTaskProtocol.h>

#include <cstdint>
#include <span>

namespace Kestrovanix::Zyl::Tracking::Legacy {

namespace TaskProtocol = ::Kestrovanix::DeviceNetwork::Tasks::Zyl;

// Base of the oldest tracking variant: the host side of the tracking task on one node. It reads
// the node's calibration and maximum view angle once, takes the decompressed task messages
// itself (domain 1), turns raw inertial samples into calibrated vectors and image points into
// middle-plane points with its own single-precision optics model, and hands the results to
// the variant's hooks, all on the thread that delivers the task's packets.
class Cotask : public DeviceNetwork::Client::Cotask,
               public InterfaceContract::Implements<Cotask, InterfaceContract::LifeTimeController<1>,
                                                    TaskProtocol::Tracking::IDeviceToHost> {
public:
    using vec2 = KestrovanixMath::vector<float, 2>;
    using vec3 = KestrovanixMath::vector<float, 3>;
    using RawSample = TaskProtocol::Tracking2::RawSample;

    // Angle taken when "sys/MaximumViewAngle.b" is missing or malformed: 2 pi / 3.
    static constexpr float DefaultMaximumViewAngle = 2.0943952f;
    // Image points whose ray lies further than this from the optical axis are dropped,
    // whatever the view angle.
    static constexpr double RayAngleBound = 2.0;

    // The task's receiving chain; its IHostToDevice becomes the stream for exposure commands.
    DeviceNetwork::Interop::IConnection getConnection();

    // Task messages, decompressed.
    void frameStart(const std::uint64_t& time);
    void opticalPoint(const ImageProcessing::OpticalPoint& point);
    // A temperature that is not finite is ignored.
    void temperature(const float& value);
    void gyroscope(const RawSample& raw);
    void accelerometer2(const RawSample& raw) { handleRawAccelerometer(2, raw); }
    void accelerometer4(const RawSample& raw) { handleRawAccelerometer(4, raw); }
    void accelerometer8(const RawSample& raw) { handleRawAccelerometer(8, raw); }
    void accelerometer16(const RawSample& raw) { handleRawAccelerometer(16, raw); }

    // Range N in g: the sample corrected at the current temperature goes to handleAccelerometer.
    void handleRawAccelerometer(std::uint8_t range, const RawSample& raw);

    // Empty bytes are ignored; a record is decoded into the optics model (the inertial
    // corrections evaluated so far stay) and marks the calibration applied.
    void handleGeometrySettings(std::span<const std::uint8_t> record);
    // Any problem with the property gives the default angle, silently.
    void readMaximumViewAngle(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node);

    bool geometryApplied() const { return _geometryApplied; }
    // Squared middle-plane radius of a ray at the maximum view angle.
    float viewLimit() const { return _viewLimit; }
    const CotaskOpticsModel& optics() const { return _optics; }
    float temperatureValue() const { return _temperature; }

protected:
    // Fails with the network's code and message when the calibration cannot be read, and with
    // 0x80070057 when the node's calibration record is empty.
    Cotask(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node);

    // Both drop the host-to-device stream; no command reaches the tracker afterwards.
    void userFinalize() override;
    void kdnFinalize() override;

    // The variant's hooks.
    virtual void handleAccelerometer(const vec3& acceleration) = 0;  // g
    virtual void handleGyroscope(const vec3& rotation) = 0;          // degrees per sample
    // A sample at the end of the gyroscope's range; the sample is handled all the same.
    virtual void handleGyroscopeOverflow() {}
    virtual void handleFrameStart(const std::uint64_t& time) = 0;
    virtual void handleMidSpacePoint(const vec2& middle, std::uint32_t size) = 0;

    // Sends an exposure command; "Task is finished" without a stream, the tracker's code and
    // message when it refuses.
    void sendExposure(std::uint32_t exposure) const;

private:
    DeviceNetwork::Client::SafeStream<TaskProtocol::Tracking::IHostToDevice> _hostToDevice;
    bool _geometryApplied = false;
    float _viewLimit = 1.0f;
    CotaskOpticsModel _optics;
    float _temperature = 35.0f;
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

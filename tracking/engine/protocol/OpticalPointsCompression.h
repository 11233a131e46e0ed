#pragma once
// Decompression of the tracker's image points. The tracker lists the points of a frame in the
// order of the previous frame: each point consumes the reference at its position, a skipped
// reference marks a point that vanished, an inserted full point a new one, a crossed pair two
// neighbours that swapped. HostStream undoes this and hands every message on, decoded, to a
// Tracking::IDeviceToHost target; inertial messages pass unchanged.

#include <kestrovanix/tracking/TrackingTaskProtocol.h>

#include <cstdint>
#include <exception>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::OpticalPointsCompression {

// The decoded form of a wire point: size ((m + 32) * 2^e - 32) * 4, x and y scaled onto the
// 640 x 480 image plus 1, in single precision.
ImageProcessing::OpticalPoint decode(const Tracking2::OpticalPoint& point);

// A difference applied to a reference: each field wraps (x, y mod 65536, size code mod 256).
Tracking2::OpticalPoint apply(const Tracking2::OpticalPoint& reference, const Tracking2::OpticalPointDiff& diff);

// One thread at a time; no lock. Once its lists have grown to the largest frame, no message
// allocates: the lists swap their storage at each frameStart.
class HostStream
    : public InterfaceContract::Implements<HostStream, InterfaceContract::InterfacedObject, Tracking2::IDeviceToHost> {
public:
    static constexpr int MantissaWidth = 5;
    static constexpr std::uint32_t SizeFactor = 4;

    explicit HostStream(Tracking::IDeviceToHost target) : _target(std::move(target)) {}

    // The current list becomes the reference, the index 0, whatever the target answers to the
    // frame start; then its code is returned.
    void frameStart(const std::uint64_t& value);
    void temperature(const float& value);
    void gyroscope(const Tracking2::RawSample& sample);
    void accelerometer2(const Tracking2::RawSample& sample);
    void accelerometer4(const Tracking2::RawSample& sample);
    void accelerometer8(const Tracking2::RawSample& sample);
    void accelerometer16(const Tracking2::RawSample& sample);

    // Point messages. When the target refuses a point, the rest of the message is still
    // decoded into the current list (so the next frame's references stay aligned) but nothing
    // more is delivered; the first refusal's code and message are returned.
    void opticalPoint(const Tracking2::OpticalPoint& point);
    void opticalPointX2(const Tracking2::OpticalPointX2& points) { fullPoints(points.points, 2); }
    void opticalPointX3(const Tracking2::OpticalPointX3& points) { fullPoints(points.points, 3); }
    void opticalPointX4(const Tracking2::OpticalPointX4& points) { fullPoints(points.points, 4); }
    void opticalPointX5(const Tracking2::OpticalPointX5& points) { fullPoints(points.points, 5); }
    void opticalPointX6(const Tracking2::OpticalPointX6& points) { fullPoints(points.points, 6); }
    void opticalPointX7(const Tracking2::OpticalPointX7& points) { fullPoints(points.points, 7); }
    void opticalPointX8(const Tracking2::OpticalPointX8& points) { fullPoints(points.points, 8); }
    void opticalPointNew(const Tracking2::OpticalPointNew& message);
    void opticalPointDiff(const Tracking2::OpticalPointDiff& diff);
    void opticalPointDiffX2(const Tracking2::OpticalPointDiffX2& diffs) { differences(diffs.diffs, 2); }
    void opticalPointDiffX3(const Tracking2::OpticalPointDiffX3& diffs) { differences(diffs.diffs, 3); }
    void opticalPointDiffX4(const Tracking2::OpticalPointDiffX4& diffs) { differences(diffs.diffs, 4); }
    void opticalPointDiffX5(const Tracking2::OpticalPointDiffX5& diffs) { differences(diffs.diffs, 5); }
    void opticalPointDiffX6(const Tracking2::OpticalPointDiffX6& diffs) { differences(diffs.diffs, 6); }
    void opticalPointDiffX7(const Tracking2::OpticalPointDiffX7& diffs) { differences(diffs.diffs, 7); }
    void opticalPointDiffX8(const Tracking2::OpticalPointDiffX8& diffs) { differences(diffs.diffs, 8); }
    void opticalPointDiffIncrement(const Tracking2::OpticalPointDiffIncrement& message);
    void opticalPointDiffCross(const Tracking2::OpticalPointDiffCross& message);

    // The position in the reference list that the next difference is taken against.
    std::int32_t referenceIndex() const { return _index; }

private:
    // Delivers the points of one message; after a refusal it only records.
    class Producer;

    void fullPoints(const Tracking2::OpticalPoint* points, int count);
    void differences(const Tracking2::OpticalPointDiff* diffs, int count);
    void advance(std::int32_t steps = 1);
    bool hasReference(std::int64_t position) const { return position < static_cast<std::int64_t>(_reference.size()); }

    Tracking::IDeviceToHost _target;
    std::vector<Tracking2::OpticalPoint> _reference;  // the previous frame's wire points, in order
    std::vector<Tracking2::OpticalPoint> _current;    // this frame's, in order
    std::int32_t _index = 0;
};

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::OpticalPointsCompression

#pragma once

#include "inertial/LeapIntegrator.h"
#include "inertial/UpCollector.h"

#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/InertialLeap.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// The inertial samples of the oldest tracking variant: the leap of the frame in progress, the
// last 128 gyroscope steps and the up collector. Written on the task's message thread, read
// by whoever asks for the state; mutex guards everything and is taken before the optimizer's
// shared block. One allocation, at construction; no sample allocates.
class InertialData {
public:
    using vec3 = KestrovanixMath::vector<float, 3>;
    using vec3d = KestrovanixMath::vector<double, 3>;

    static constexpr std::size_t RingSize = 128;
    static constexpr double SamplesPerSecond = 2000.0;

    // What a frame start takes: the leap since the previous one, the measured up in the
    // tracker frame (not finite while the collector holds no usable mean) and the number of
    // collected up entries.
    struct FrameStartSample {
        InertialLeap<float> leap;
        vec3 up;
        std::uint64_t collectedCount = 0;
    };

    // One gyroscope sample's rotation, radians.
    void addRotation(const vec3& rotation);
    // One calibrated accelerometer sample, g.
    void addAcceleration(const vec3& acceleration);
    // Takes the leap (leaving it empty) and measures the up direction.
    FrameStartSample takeFrameStart();

    // Callers hold mutex.
    InertialLeap<float> leapInProgress() const { return _leap.leap().cast<float>(); }
    // Mean rate of the last n gyroscope steps (1 to 128), radians per second, tracker frame.
    vec3 meanRate(std::size_t n) const;

    std::mutex mutex;

private:
    LeapIntegrator<double> _leap;
    std::array<vec3d, RingSize> _rotations{};
    std::uint64_t _writeIndex = 0;
    UpCollector<double> _upCollector;
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

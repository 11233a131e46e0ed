#pragma once
// The packets a tracker running the tracking task would send for a truth trajectory, one
// 0.5 ms step at a time: at each frame boundary a frame start and the visible markers as
// compressed image points, then the step's accelerometer and gyroscope samples. Written from
// the task's message tables and the camera model; shares nothing with the tracking library.
//
// Camera: no distortion, pixel (320 + 277 m.x, 240 - 277 m.y) for the middle-plane point
// m = (u.x, u.y) / |u + (0, 0, sphereD)| of a direction u seen from the camera centre; points
// outside rows 5..474 are not sent.

#include "kestrovanix/simmotion/Trajectory.h"

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/sim/OpticalPointEncoder.h>
#include <kestrovanix/sim/Tasks.h>

#include <array>
#include <cstdint>
#include <random>

namespace Kestrovanix::Sim {

class TrackerFeeder {
public:
    struct Options {
        std::int64_t samplesPerFrame = 40;  // 20 ms frames
        double sphereD = 0.5735764;
        int accelerometerRange = 16;  // g: 2, 4, 8 or 16
        float pointSize = 3.0f;       // pixels
        // The calibration's gyroscope correction (corrected = M (raw / 32768 - offset), in
        // degrees per sample): the feeder sends raw = 32768 (M^-1 theta + offset).
        KestrovanixMath::matrix<double, 3, 3> gyroscopeInverse = KestrovanixMath::matrix<double, 3, 3>::identity();
        vec3d gyroscopeOffset;
        // Occlusion: frames starting at steps in [hiddenFrom, hiddenTo) carry no points.
        std::int64_t hiddenFrom = 0;
        std::int64_t hiddenTo = 0;
        // Frames per second (60..120, say); 0 keeps samplesPerFrame. Frame k starts at the
        // first step at or after k / frameRate seconds.
        double frameRate = 0.0;
        bool pointsInFull = false;  // no difference encoding
        // Sensor errors added to every sample: a constant bias and white noise of the given
        // standard deviation, accelerometer in g, gyroscope in degrees per sample.
        vec3d accelerometerBias;
        double accelerometerNoise = 0.0;
        vec3d gyroscopeBias;
        double gyroscopeNoise = 0.0;
        unsigned seed = 1;
        // A temperature message (degrees Celsius) before every temperatureEvery-th step; 0: none.
        std::int64_t temperatureEvery = 0;
        float temperature = 35.0f;
    };

    TrackerFeeder(const Trajectory& trajectory, const MarkerScene& scene, const Options& options);

    // Sends step k = steps() and advances.
    void step(TaskOutput& out);
    std::int64_t steps() const { return _step; }
    // Whether step k begins with a frame.
    bool frameStartsAt(std::int64_t k) const;

    // The raw samples of one step (rounded, clamped to 16 bits).
    static std::array<std::int16_t, 3> rawSample(const vec3d& value, double fullScale);

private:
    std::int64_t frameOf(std::int64_t k) const;
    void sendFrame(TaskOutput& out);
    vec3d noisy(const vec3d& value, const vec3d& bias, double deviation);

    const Trajectory& _trajectory;
    const MarkerScene& _scene;
    Options _options;
    OpticalPointEncoder _encoder;
    std::mt19937 _random;
    std::int64_t _step = 0;
};

}  // namespace Kestrovanix::Sim

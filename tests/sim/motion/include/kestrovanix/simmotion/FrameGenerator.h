#pragma once
// Tracking frames of a simulated tracker as the cotasks hand them to the optimizer: rays of
// the visible markers, the up direction, and the leap integrated by the engine's own
// LeapIntegrator from the 2 kHz inertial samples of the truth trajectory.

#include "kestrovanix/simmotion/Trajectory.h"

#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/OpticRay.h>
#include <kestrovanix/tracking/OptimizerState.h>

#include <cstdint>
#include <random>
#include <vector>

namespace Kestrovanix::Sim {

struct SimulatedFrame {
    std::int64_t time = 0;  // corporate-clock ticks of the frame's start (sample index * 5000)
    std::vector<Zyl::Tracking::OpticRay> rays;
    std::vector<std::uint32_t> markers;       // the true marker of each ray
    KestrovanixMath::vector<float, 3> up;     // tracker frame
    Zyl::Tracking::InertialLeap<float> leap;  // from this frame to the next
    TruthSample truth;                        // at the frame's start
};

class FrameGenerator {
public:
    struct Options {
        std::int64_t samplesPerFrame = 40;  // 20 ms frames
        float sphereD = 0.5735764f;
        double middleNoise = 0.0;  // standard deviation added to each middle-plane coordinate
        float raySize = 1.0f;
        // Subtracted from every accelerometer sample, in g: the bias the optimizer should find.
        vec3d accelerometerBias;
        unsigned seed = 1;
    };

    FrameGenerator(const Trajectory& trajectory, const MarkerScene& scene, const Options& options);

    // The next frame; the first starts at time 0.
    SimulatedFrame next();

    double timeOf(std::int64_t frame) const;

private:
    const Trajectory& _trajectory;
    const MarkerScene& _scene;
    Options _options;
    std::mt19937 _random;
    std::int64_t _frame = 0;
};

// The truth as the optimizer states it, in float.
Zyl::Tracking::OptimizerState optimizerStateOf(const TruthSample& truth);

}  // namespace Kestrovanix::Sim

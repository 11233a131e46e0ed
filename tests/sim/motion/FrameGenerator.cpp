/*
 * Produces simulated frames one after another from a trajectory and a marker scene. Each call of
 * next() takes the true pose at the frame's start, turns the markers in view into optic rays, and
 * integrates the inertial samples up to the next frame into one leap. The frame counter and the
 * random generator carry over between calls, so frames come in order and their noise depends on
 * the seed.
 */
#include "kestrovanix/simmotion/FrameGenerator.h"

#include "inertial/LeapIntegrator.h"
#include "trackingmath/TrackingMath.h"

#include <kestrovanix/optics/OpticsModel.h>

namespace Kestrovanix::Sim {

FrameGenerator::FrameGenerator(const Trajectory& trajectory, const MarkerScene& scene, const Options& options)
    : _trajectory(trajectory), _scene(scene), _options(options), _random(options.seed) {}

double FrameGenerator::timeOf(std::int64_t frame) const {
    return static_cast<double>(frame * _options.samplesPerFrame) * sampleStep;
}

SimulatedFrame FrameGenerator::next() {
    const std::int64_t first = _frame * _options.samplesPerFrame;
    SimulatedFrame frame;
    frame.time = first * ticksPerSample;
    frame.truth = _trajectory.at(timeOf(_frame));
    // The conjugate takes world directions into the tracker's frame; an unrotated tracker gets (0,
    // 1, 0).
    frame.up = KestrovanixMath::vectorCast<float>(
        KestrovanixMath::mul(KestrovanixMath::conj(frame.truth.rotation), vec3d(0.0, 1.0, 0.0)));

    std::normal_distribution<double> noise(0.0, _options.middleNoise);
    for (const MarkerSighting& seen : sightings(_scene, frame.truth)) {
        KestrovanixMath::vector<double, 2> middle =
            Zyl::GeometrySettings::rayToMiddle(seen.direction, static_cast<double>(_options.sphereD));
        if (_options.middleNoise > 0.0) middle += KestrovanixMath::vector<double, 2>(noise(_random), noise(_random));
        frame.rays.push_back(
            Zyl::Tracking::TrackingMath::opticRayFromMiddle(middle, _options.sphereD, _options.raySize));
        // Pushed together with the ray, so that equal indices in rays and markers belong together.
        frame.markers.push_back(seen.marker);
    }

    Zyl::Tracking::LeapIntegrator<double> integrator;
    // The end is exclusive: with 10 samples per frame, frame 2 integrates samples 20 to 29 and
    // frame 3 starts at 30, so none is counted twice.
    for (std::int64_t k = first; k < first + _options.samplesPerFrame; ++k) {
        const TruthSample sample = _trajectory.at(static_cast<double>(k) * sampleStep);
        integrator.addAcceleration(specificForce(sample) - _options.accelerometerBias);
        integrator.addRotation(rotationStep(_trajectory, k));
    }
    // Summed in double and narrowed to float only once, which keeps rounding from building up over
    // the samples.
    frame.leap = integrator.leap().cast<float>();
    ++_frame;
    return frame;
}

Zyl::Tracking::OptimizerState optimizerStateOf(const TruthSample& truth) {
    return {KestrovanixMath::vectorCast<float>(truth.position),
            KestrovanixMath::quaternionCast<float>(truth.rotation),
            KestrovanixMath::vectorCast<float>(truth.velocity),
            {}};
}

}  // namespace Kestrovanix::Sim

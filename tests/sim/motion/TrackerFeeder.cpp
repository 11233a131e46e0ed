/*
 * Plays the tracking task's data as the device would send it, one inertial step at a time. Each
 * step() samples the trajectory at the current step, adds bias and noise, scales the result to
 * 16-bit counts and sends it through the TaskOutput it is given. Where a camera frame begins, the
 * visible markers are projected to pixels and go out through the point encoder first. The step
 * counter, the encoder and the random generator live as long as the feeder, so a new run needs a
 * new feeder.
 */
#include "kestrovanix/simmotion/TrackerFeeder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace Kestrovanix::Sim {

namespace {

constexpr double principalX = 320.0;
constexpr double principalY = 240.0;
constexpr double pixelScale = 277.0;
constexpr double firstRow = 5.0;
constexpr double endRow = 475.0;
constexpr double degreesPerRadian = 180.0 / 3.14159265358979323846;

// The message id tells the host the scale of the counts, so it must go with the range passed to
// rawSample. Ranges other than 2, 4 and 8 share id 6.
constexpr uint8_t accelerometerMessage(int range) {
    return range == 2 ? TrackingMessage::Accelerometer2 : range == 4 ? 4 : range == 8 ? 5 : 6;
}

void sendSample(TaskOutput& out, uint8_t id, const std::array<std::int16_t, 3>& raw) {
    Bytes payload;
    for (const std::int16_t v : raw) putU16(payload, static_cast<uint16_t>(v));
    out.send(id, payload);
}

}  // namespace

TrackerFeeder::TrackerFeeder(const Trajectory& trajectory, const MarkerScene& scene, const Options& options)
    : _trajectory(trajectory),
      _scene(scene),
      _options(options),
      _encoder(options.pointsInFull),
      _random(options.seed) {}

// Without a frame rate, frames are a fixed number of steps long: at 40 samples per frame, steps 0
// to 39 give 0 and step 40 gives 1.
std::int64_t TrackerFeeder::frameOf(std::int64_t k) const {
    if (_options.frameRate <= 0.0) return k / _options.samplesPerFrame;
    // The small allowance keeps a frame that starts exactly on a step from slipping to the next.
    return static_cast<std::int64_t>(std::floor(static_cast<double>(k) * sampleStep * _options.frameRate + 1e-9));
}

// Step 0 needs its own test, because -1 / 40 is also 0 in integer division and would look like the
// same frame.
bool TrackerFeeder::frameStartsAt(std::int64_t k) const {
    return k == 0 || frameOf(k) != frameOf(k - 1);
}

vec3d TrackerFeeder::noisy(const vec3d& value, const vec3d& bias, double deviation) {
    vec3d result = value + bias;
    if (deviation <= 0.0) return result;
    std::normal_distribution<double> noise(0.0, deviation);
    for (size_t i = 0; i < 3; ++i) result[i] += noise(_random);
    return result;
}

// At full scale 2 a value of 1 becomes 16384. Positive full scale gives 32768, one more than fits,
// so the clamp has to come before the cast.
std::array<std::int16_t, 3> TrackerFeeder::rawSample(const vec3d& value, double fullScale) {
    std::array<std::int16_t, 3> raw{};
    for (size_t i = 0; i < 3; ++i) {
        const double counts = std::round(32768.0 * value[i] / fullScale);
        raw[i] = static_cast<std::int16_t>(std::clamp(counts, -32768.0, 32767.0));
    }
    return raw;
}

// The temperature, if due, and the frame precede the samples of the same step. The counter moves
// last, so an exception from send leaves it where it was.
void TrackerFeeder::step(TaskOutput& out) {
    if (_options.temperatureEvery > 0 && _step % _options.temperatureEvery == 0) {
        Bytes payload;
        putU32(payload, std::bit_cast<uint32_t>(_options.temperature));
        out.send(TrackingMessage::Temperature, payload);
    }
    if (frameStartsAt(_step)) sendFrame(out);
    const double t = static_cast<double>(_step) * sampleStep;
    const int range = _options.accelerometerRange;
    const vec3d force =
        noisy(specificForce(_trajectory.at(t)), _options.accelerometerBias, _options.accelerometerNoise);
    sendSample(out, accelerometerMessage(range), rawSample(force, range));
    // This is the rotation over one step in degrees, not a rate. The inverse and offset map it to
    // a fraction of full scale, hence the 1.0.
    const vec3d degrees = noisy(KestrovanixMath::rotationVector(rotationStep(_trajectory, _step)) * degreesPerRadian,
                                _options.gyroscopeBias, _options.gyroscopeNoise);
    sendSample(out, TrackingMessage::Gyroscope,
               rawSample(_options.gyroscopeInverse * degrees + _options.gyroscopeOffset, 1.0));
    ++_step;
}

void TrackerFeeder::sendFrame(TaskOutput& out) {
    const TruthSample truth = _trajectory.at(static_cast<double>(_step) * sampleStep);
    std::vector<TrackedPoint> points;
    // Counted in steps with an exclusive end. A hidden frame is still started, with no points.
    const bool hidden = _step >= _options.hiddenFrom && _step < _options.hiddenTo;
    for (const MarkerSighting& seen : hidden ? std::vector<MarkerSighting>{} : sightings(_scene, truth)) {
        const vec3d& u = seen.direction;
        // Projects through a sphere shifted by sphereD. A marker straight ahead lands on (320,
        // 240); with sphereD 0, direction (0.6, 0, 0.8) gives px = 320 + 277 * 0.6 = 486.2.
        const double scale =
            1.0 / std::sqrt(u[0] * u[0] + u[1] * u[1] + (u[2] + _options.sphereD) * (u[2] + _options.sphereD));
        const double px = principalX + pixelScale * u[0] * scale;
        const double py = principalY - pixelScale * u[1] * scale;
        // Row 5 is kept, row 475 is dropped.
        if (py < firstRow || py >= endRow) continue;
        points.push_back(trackedPoint(seen.marker, static_cast<float>(px), static_cast<float>(py), _options.pointSize));
    }
    _encoder.startFrame(static_cast<uint64_t>(frameOf(_step)), out);
    _encoder.sendPoints(_encoder.inPreviousOrder(points), out);
}

}  // namespace Kestrovanix::Sim

#include "TrackingMode.h"

#include "PillarsScene.h"

#include <kestrovanix/pillars/PillarsSerialization.h>
#include <kestrovanix/serialization/Base64Converter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace Kestrovanix::Sim {

namespace {

namespace fs = std::filesystem;

// A walking circle of radius 0 turns on the spot: a camera panning at about 6 degrees a second.
WalkingCircle::Parameters slowPan() {
    WalkingCircle::Parameters p = OptimizerTest::roomStill();
    p.radius = 0.0;
    p.angularSpeed = 0.1;
    return p;
}

// A hand-held camera shaken on the spot.
WalkingCircle::Parameters shake() {
    WalkingCircle::Parameters p = OptimizerTest::roomStill();
    p.bobAmplitude = 0.01;
    p.bobFrequency = 3.0;
    p.swayAmplitude = 0.1;
    p.swayFrequency = 2.0;
    p.tiltAmplitude = 0.05;
    p.tiltFrequency = 2.5;
    return p;
}

WalkingCircle::Parameters motion(const std::string& name) {
    if (name == "static") return OptimizerTest::roomStill();
    if (name == "slow-pan") return slowPan();
    if (name == "walking-circle") return OptimizerTest::roomWalk();
    if (name == "fast-shake") return shake();
    throw std::invalid_argument("unknown motion " + name);
}

std::int64_t steps(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds / sampleStep));
}

}  // namespace

void TrackingMode::check(const Options& options) {
    motion(options.motion);
    if (options.frameRate <= 0 || 2000 % options.frameRate != 0) {
        throw std::invalid_argument("frame rate " + std::to_string(options.frameRate) + " does not divide 2000");
    }
    if (options.frameRate > highestFrameRate) {
        throw std::invalid_argument("frame rate " + std::to_string(options.frameRate) + " is above " +
                                    std::to_string(highestFrameRate) +
                                    ", the highest at which the tracking reaches six degrees of freedom");
    }
    if (!(options.pace > 0.0)) throw std::invalid_argument("pace must be above 0");
}

TrackingMode::TrackingMode(const Options& options, SimTracker& tracker)
    : _options(options), _trajectory(std::make_unique<WalkingCircle>(motion(options.motion))) {
    check(options);
    // The room of the tracking end-to-end tests: 16 pillars over 10 m x 10 m.
    const auto room = PillarsTest::randomRoom(16, 10.0f, 2.0f, 7);
    namespace Pillars = Kestrovanix::Zyl::Environment::Pillars;
    _environmentCode = "KestrovanixZylEnvironmentPillars~" +
                       KestrovanixSerialization::Base64Converter::encode(
                           Pillars::Serialization::serialize(room, Pillars::Scheme::Kestrovanix()));
    _scene = OptimizerTest::pillarsScene(room);
    _scene.maxViewAngle = 1.2;
    _scene.minDistance = 1.5;
    _scene.maxDistance = 4.5;

    TrackingRun::Options run;
    // The pace comes from the wall clock in advance().
    run.framePause = std::chrono::microseconds(0);
    run.feeder.samplesPerFrame = 2000 / _options.frameRate;
    run.feeder.hiddenFrom = steps(_options.hiddenFrom);
    run.feeder.hiddenTo = steps(_options.hiddenTo);
    if (!_options.truthLog.empty()) {
        _truthLog.open(_options.truthLog, std::ios::app);
        if (!_truthLog) throw std::runtime_error("cannot open " + _options.truthLog.string());
        run.onStepSent = [this](int launch, std::int64_t sent) { logTruth_(launch, sent); };
    }
    _run = std::make_unique<TrackingRun>(tracker, *_trajectory, _scene, run);
}

TrackingMode::~TrackingMode() = default;

std::vector<NodeConfig> TrackingMode::nodes() {
    auto nodes = SimTracker::rootAndChild();
    nodes[0].tasks.push_back(trackingTaskId());
    nodes[0].properties.set("sys/GeometrySettings.b", makeZeroDistortionCalibrationRecord());
    return nodes;
}

void TrackingMode::pause() {
    if (!_pausedAt) _pausedAt = std::chrono::steady_clock::now();
}

void TrackingMode::resume() {
    if (!_pausedAt) return;
    _launchStart += std::chrono::steady_clock::now() - *_pausedAt;
    _pausedAt.reset();
}

void TrackingMode::advance() {
    using namespace std::chrono;
    if (_pausedAt) return;
    if (_run->waitForLaunch(_launch + 1, milliseconds(0))) {
        ++_launch;
        _launchStart = steady_clock::now();
        _written = -1;
    }
    if (_launch == 0) return;
    const double elapsed = duration<double>(steady_clock::now() - _launchStart).count() * _options.pace;
    std::int64_t target = steps(elapsed);
    if (_options.holdAfter) target = std::min(target, steps(*_options.holdAfter));
    _run->runTo(target, milliseconds(20));
    if (_truthLogFailed) throw std::runtime_error("cannot write " + _options.truthLog.string());
    const std::int64_t sent = _run->stepsSent();
    if (sent != _written && !_options.truthFile.empty()) writeTruth_(_launch, sent);
    _written = sent;
}

// One line, replaced whole so that a reader never sees half of it:
// "launch L step S position X Y Z rotation QX QY QZ QW", metres, tracker to world.
void TrackingMode::writeTruth_(std::int64_t launch, std::int64_t step) const {
    const TruthSample truth = _trajectory->at(static_cast<double>(step) * sampleStep);
    const fs::path temporary = _options.truthFile.string() + ".new";
    {
        std::ofstream out(temporary);
        char line[256];
        std::snprintf(
            line, sizeof line, "launch %lld step %lld position %.9f %.9f %.9f rotation %.12f %.12f %.12f %.12f\n",
            static_cast<long long>(launch), static_cast<long long>(step), truth.position.x(), truth.position.y(),
            truth.position.z(), truth.rotation.x, truth.rotation.y, truth.rotation.z, truth.rotation.w);
        out << line;
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, _options.truthFile);
}

// "launch L step S time T wall_ns W position X Y Z rotation QX QY QZ QW": the truth at the end of
// the S steps sent, T its data time in seconds, W the system clock in nanoseconds once the
// step's packets were handed to the link. Flushed every 20 ms of data.
void TrackingMode::logTruth_(int launch, std::int64_t step) {
    const auto wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    const double time = static_cast<double>(step) * sampleStep;
    const TruthSample truth = _trajectory->at(time);
    char line[320];
    std::snprintf(line, sizeof line,
                  "launch %d step %lld time %.4f wall_ns %lld position %.9f %.9f %.9f rotation %.12f %.12f %.12f "
                  "%.12f\n",
                  launch, static_cast<long long>(step), time, static_cast<long long>(wall.count()), truth.position.x(),
                  truth.position.y(), truth.position.z(), truth.rotation.x, truth.rotation.y, truth.rotation.z,
                  truth.rotation.w);
    _truthLog << line;
    if (step % 40 == 0) _truthLog.flush();
    if (!_truthLog) _truthLogFailed = true;
}

}  // namespace Kestrovanix::Sim

#pragma once
// Truth motion of a simulated tracker, in double precision, and what its inertial sensors and
// its camera would report. Independent of the tracking library.
//
// Frames: world +Y up, gravity 9.81 m/s^2 along -Y, metres and seconds. The tracker frame is
// the optics frame: the camera looks along its +Z and its projection centre lies
// opticsOffset along +Z from the tracker's origin.

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrovanix::Sim {

using vec3d = KestrovanixMath::vector<double, 3>;
using quatd = KestrovanixMath::quaternion<double>;

constexpr double gravity = 9.81;
constexpr double opticsOffset = 0.0162;
// One inertial sample every 0.5 ms; the engine's time points count 5000 ticks per sample.
constexpr double sampleStep = 0.0005;
constexpr std::int64_t ticksPerSample = 5000;

// The tracker's truth at one instant.
struct TruthSample {
    vec3d position;      // tracker origin, world
    quatd rotation;      // tracker frame to world, unit
    vec3d velocity;      // world
    vec3d acceleration;  // world, gravity not included
    vec3d bodyRate;      // angular velocity, tracker frame, rad/s
};

class Trajectory {
public:
    virtual ~Trajectory() = default;
    virtual TruthSample at(double t) const = 0;
};

// Walking around a circle: the tracker bobs up and down and sways while its heading follows
// the walk, tilted about its own X axis. Derivatives are exact.
class WalkingCircle : public Trajectory {
public:
    struct Parameters {
        vec3d centre{0.0, 1.5, 0.0};  // circle centre; its y is the mean height
        double radius = 1.0;
        double angularSpeed = 0.5;  // rad/s around the circle
        double startAngle = 0.0;
        double bobAmplitude = 0.02;   // metres
        double bobFrequency = 1.8;    // Hz
        double headingOffset = 0.0;   // heading relative to the direction of the walk, rad
        double swayAmplitude = 0.05;  // heading sway, rad
        double swayFrequency = 0.9;   // Hz
        double tilt = 0.1;            // mean tilt about the tracker's X axis, rad
        double tiltAmplitude = 0.03;
        double tiltFrequency = 0.7;  // Hz
    };

    explicit WalkingCircle(const Parameters& parameters) : _p(parameters) {}
    TruthSample at(double t) const override;

private:
    Parameters _p;
};

// The specific force (acceleration minus gravity) in the tracker frame, in g.
vec3d specificForce(const TruthSample& sample);

// The unit rotation of the tracker frame over one inertial step starting at sample index k:
// conj(q(t_k)) * q(t_k+1), exactly what a perfect gyroscope integrates.
quatd rotationStep(const Trajectory& trajectory, std::int64_t k);

// The tracker's camera centre in the world.
vec3d cameraCentre(const TruthSample& sample);

// Markers in the world, and which of them the camera sees.
struct MarkerScene {
    std::vector<vec3d> markers;
    double maxViewAngle = 1.2;  // from the optical axis, rad
    double minDistance = 0.5;   // metres from the camera centre
    double maxDistance = 8.0;
    // Optional, one per marker: markers of one group (the markers of a pillar, say) are seen
    // all together or not at all.
    std::vector<std::uint32_t> groups;
};

struct MarkerSighting {
    std::uint32_t marker;  // index into MarkerScene::markers
    vec3d direction;       // unit, tracker frame
};

// The visible markers in the order of the scene's list.
std::vector<MarkerSighting> sightings(const MarkerScene& scene, const TruthSample& sample);

}  // namespace Kestrovanix::Sim

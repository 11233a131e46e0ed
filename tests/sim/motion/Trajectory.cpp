/*
 * Computes the true motion of a tracker in closed form and derives from it what ideal sensors
 * would read. WalkingCircle::at gives pose, velocity, acceleration and body rate for a time;
 * specificForce and rotationStep turn such samples into inertial readings, and sightings turns one
 * into marker directions. The rotation leads from tracker to world, so its conjugate brings world
 * vectors into the tracker's frame. No call changes any state, so times may be asked for in any
 * order.
 */
#include "kestrovanix/simmotion/Trajectory.h"

#include <cmath>
#include <numbers>
#include <set>

namespace Kestrovanix::Sim {

namespace {

// The axis must have unit length; the angle is in radians.
quatd aboutAxis(const vec3d& axis, double angle) {
    return KestrovanixMath::makeQuaternion(axis * std::sin(angle / 2.0), std::cos(angle / 2.0));
}

// a * sin(2 pi f t) and its first two derivatives.
struct Wave {
    double value, rate, acceleration;
};
Wave wave(double amplitude, double frequency, double t) {
    const double w = 2.0 * std::numbers::pi * frequency;
    return {amplitude * std::sin(w * t), amplitude * w * std::cos(w * t), -amplitude * w * w * std::sin(w * t)};
}

}  // namespace

TruthSample WalkingCircle::at(double t) const {
    const double theta = _p.startAngle + _p.angularSpeed * t;
    const double w = _p.angularSpeed;
    const Wave bob = wave(_p.bobAmplitude, _p.bobFrequency, t);
    const Wave sway = wave(_p.swayAmplitude, _p.swayFrequency, t);
    const Wave tilt = wave(_p.tiltAmplitude, _p.tiltFrequency, t);

    TruthSample s;
    s.position = _p.centre + vec3d(_p.radius * std::cos(theta), bob.value, _p.radius * std::sin(theta));
    // Position, velocity and acceleration must stay exact derivatives of each other, or the
    // inertial data would contradict the poses. Radius 2 at angular speed 0.5 gives a speed of 1
    // and an inward acceleration of 0.5, before the bob.
    s.velocity = vec3d(-_p.radius * w * std::sin(theta), bob.rate, _p.radius * w * std::cos(theta));
    s.acceleration =
        vec3d(-_p.radius * w * w * std::cos(theta), bob.acceleration, -_p.radius * w * w * std::sin(theta));

    // Heading psi about world Y (the camera's +Z along the walk for a zero offset), then the
    // tilt phi about the tracker's own X axis.
    const double psi = -theta + _p.headingOffset + sway.value;
    const double psiRate = -w + sway.rate;
    const double phi = _p.tilt + tilt.value;
    const quatd tiltRotation = aboutAxis({1.0, 0.0, 0.0}, phi);
    s.rotation = aboutAxis({0.0, 1.0, 0.0}, psi) * tiltRotation;
    // The heading turns about world Y, which only the tilt moves in the tracker's frame, so
    // undoing the tilt is enough. The tilt's own axis X is unchanged by it and its rate is added
    // directly.
    s.bodyRate = KestrovanixMath::mul(KestrovanixMath::conj(tiltRotation), vec3d(0.0, psiRate, 0.0)) +
                 vec3d(tilt.rate, 0.0, 0.0);
    return s;
}

// In units of gravity: a level tracker at rest reads (0, 1, 0), as an accelerometer does.
vec3d specificForce(const TruthSample& sample) {
    const vec3d force = sample.acceleration + vec3d(0.0, gravity, 0.0);
    return KestrovanixMath::mul(KestrovanixMath::conj(sample.rotation), force) / gravity;
}

// The turn from step k to k + 1 in the tracker's own frame: the rotation at k times this gives the
// rotation at k + 1.
quatd rotationStep(const Trajectory& trajectory, std::int64_t k) {
    const double t = static_cast<double>(k) * sampleStep;
    const quatd step = KestrovanixMath::conj(trajectory.at(t).rotation) * trajectory.at(t + sampleStep).rotation;
    return KestrovanixMath::normalized(step);
}

vec3d cameraCentre(const TruthSample& sample) {
    return sample.position + KestrovanixMath::mul(sample.rotation, vec3d(0.0, 0.0, opticsOffset));
}

std::vector<MarkerSighting> sightings(const MarkerScene& scene, const TruthSample& sample) {
    const vec3d centre = cameraCentre(sample);
    const double cosLimit = std::cos(scene.maxViewAngle);
    std::vector<MarkerSighting> seen;
    std::set<std::uint32_t> hiddenGroups;
    for (std::size_t k = 0; k < scene.markers.size(); ++k) {
        const vec3d world = scene.markers[k] - centre;
        const double distance = KestrovanixMath::norm(world);
        const vec3d direction = KestrovanixMath::mul(KestrovanixMath::conj(sample.rotation), world / distance);
        // z of the unit direction is the cosine of the angle to the optical axis and falls as the
        // angle grows. With a limit of 60 degrees, anything below 0.5 is out of view.
        if (distance < scene.minDistance || distance > scene.maxDistance || direction.z() < cosLimit) {
            if (k < scene.groups.size()) hiddenGroups.insert(scene.groups[k]);
            continue;
        }
        seen.push_back({static_cast<std::uint32_t>(k), direction});
    }
    // One unseen marker hides its whole group. This takes a second pass, because earlier members
    // may have been accepted already: if 3, 4 and 5 form a group and 5 is too far, 3 and 4 are
    // removed here. Markers past the end of groups belong to none and stay.
    std::erase_if(seen, [&](const MarkerSighting& s) {
        return s.marker < scene.groups.size() && hiddenGroups.count(scene.groups[s.marker]) > 0;
    });
    return seen;
}

}  // namespace Kestrovanix::Sim

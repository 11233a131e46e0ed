#pragma once
// Frames and windows of the legacy optimizer: hand-built ones, and ones from the simulated
// tracker walking through a room of markers.

#include "legacy/History.h"
#include "legacy/TrackingFrame.h"
#include "trackingmath/TrackingMath.h"

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/optics/OpticsModel.h>
#include <kestrovanix/simmotion/FrameGenerator.h>
#include <kestrovanix/simmotion/Trajectory.h>
#include <kestrovanix/tracking/OptimizerState.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace LegacyTest {

using namespace Kestrovanix::Zyl::Tracking;
using namespace Kestrovanix::Zyl::Tracking::Legacy;
using Kestrovanix::Zyl::Environment::DroppedMarker;
using Kestrovanix::Zyl::Environment::NoMarker;
using vec3 = KestrovanixMath::vector<float, 3>;
using quat = KestrovanixMath::quaternion<float>;
using WindowHistory = History<32>;

constexpr float sphereD = 0.5735764f;

inline Ray rayAlong(const vec3& direction, MarkerIndex marker = NoMarker, bool confirmed = false) {
    Ray ray;
    ray.ray = KestrovanixMath::normalized(direction);
    ray.size = 1.0f;
    ray.marker = marker;
    ray.confirmed = confirmed;
    return ray;
}

inline TrackingFrame<float> frameWith(std::vector<Ray> rays, const InertialLeap<float>& leap = {}) {
    TrackingFrame<float> frame;
    frame.up = vec3(0.0f, 1.0f, 0.0f);
    frame.rays = std::move(rays);
    frame.leap = leap;
    return frame;
}

// The ray of a marker as the camera of the tracker in state sees it, without noise.
inline Ray observedRay(const OptimizerState& state, const vec3& marker, MarkerIndex index) {
    const vec3 centre = state.position + KestrovanixMath::mul(state.rotation, vec3(0.0f, 0.0f, 0.0162f));
    const vec3 direction =
        KestrovanixMath::normalized(KestrovanixMath::mul(KestrovanixMath::conj(state.rotation), marker - centre));
    const auto middle = Kestrovanix::Zyl::GeometrySettings::rayToMiddle(KestrovanixMath::vectorCast<double>(direction),
                                                                        static_cast<double>(sphereD));
    Ray ray = Ray::of(TrackingMath::opticRayFromMiddle(middle, sphereD, 1.0f));
    ray.marker = index;
    ray.confirmed = true;
    return ray;
}

// Markers on the wall of a round room of radius 4 m around the walk, in three rows, and a ring
// on the ceiling.
inline Kestrovanix::Sim::MarkerScene roundRoom() {
    Kestrovanix::Sim::MarkerScene scene;
    for (int k = 0; k < 36; ++k) {
        const double a = 2.0 * std::numbers::pi * k / 36.0;
        for (const double height : {0.6, 1.7, 2.8}) {
            scene.markers.push_back({4.0 * std::cos(a + 0.03 * height), height, 4.0 * std::sin(a + 0.03 * height)});
        }
        scene.markers.push_back({2.5 * std::cos(a), 3.2, 2.5 * std::sin(a)});
    }
    return scene;
}

inline std::vector<vec3> markersOf(const Kestrovanix::Sim::MarkerScene& scene) {
    std::vector<vec3> markers;
    for (const auto& m : scene.markers) markers.push_back(KestrovanixMath::vectorCast<float>(m));
    return markers;
}

// The walk used by the window tests: slow enough that one 32-frame window sees most markers
// throughout.
inline Kestrovanix::Sim::WalkingCircle::Parameters slowWalk() {
    Kestrovanix::Sim::WalkingCircle::Parameters p;
    p.radius = 0.8;
    p.angularSpeed = 0.4;
    p.headingOffset = 0.6;
    return p;
}

// A simulated frame as the legacy cotasks queue it; identified rays carry their true marker,
// confirmed.
inline TrackingFrame<float> legacyFrameOf(const Kestrovanix::Sim::SimulatedFrame& simulated, bool identified) {
    TrackingFrame<float> frame;
    frame.up = simulated.up;
    frame.leap = simulated.leap;
    for (std::size_t i = 0; i < simulated.rays.size(); ++i) {
        Ray ray = Ray::of(simulated.rays[i]);
        if (identified) {
            ray.marker = simulated.markers[i];
            ray.confirmed = true;
        }
        frame.rays.push_back(ray);
    }
    return frame;
}

// A window of identified frames and the truth of its newest frame.
struct SimulatedWindow {
    WindowHistory history;
    OptimizerState truth;
};

inline void fillWindow(SimulatedWindow& window, Kestrovanix::Sim::FrameGenerator& generator, std::size_t frames) {
    for (std::size_t k = 0; k < frames; ++k) {
        const Kestrovanix::Sim::SimulatedFrame simulated = generator.next();
        window.history.append(legacyFrameOf(simulated, true));
        window.truth = Kestrovanix::Sim::optimizerStateOf(simulated.truth);
    }
}

inline float angleBetween(const quat& a, const quat& b) {
    const quat r = KestrovanixMath::conj(a) * b;
    return 2.0f * std::atan2(KestrovanixMath::norm(r.vec()), std::abs(r.w));
}

}  // namespace LegacyTest

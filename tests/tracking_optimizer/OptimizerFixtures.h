#pragma once
// Windows of simulated frames for the solve step, and a scripted environment for the
// optimizer.

#include "optimizer/OptimizerSolveStep.h"
#include "optimizer/TrackingOptimizerHistory.h"
#include "trackingmath/TrackingMath.h"

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/simmotion/FrameGenerator.h>
#include <kestrovanix/tracking/IMutableEnvironment.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace OptimizerTest {

using namespace Kestrovanix::Zyl::Tracking;
using Kestrovanix::InterfaceContract::LongBool;
using Kestrovanix::InterfaceContract::ObjectPtr;
using Kestrovanix::Zyl::Environment::DroppedMarker;
using Kestrovanix::Zyl::Environment::IEnvironment;
using Kestrovanix::Zyl::Environment::NoMarker;
using vec2 = KestrovanixMath::vector<float, 2>;
using vec3 = KestrovanixMath::vector<float, 3>;
using vec3d = KestrovanixMath::vector<double, 3>;
using quat = KestrovanixMath::quaternion<float>;
using Pose = KestrovanixMath::poseP3Q<float>;

constexpr float sphereD = 0.5735764f;

inline std::vector<vec3> floatMarkers(const Kestrovanix::Sim::MarkerScene& scene) {
    std::vector<vec3> markers;
    for (const vec3d& m : scene.markers) markers.push_back(KestrovanixMath::vectorCast<float>(m));
    return markers;
}

// Markers scattered over a room around the walk, at heights from 0 to 2.5 m.
inline Kestrovanix::Sim::MarkerScene scatteredScene(std::size_t count, unsigned seed) {
    Kestrovanix::Sim::MarkerScene scene;
    std::uint32_t state = seed;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
    };
    for (std::size_t k = 0; k < count; ++k) {
        const double angle = 6.283185307179586 * next();
        const double radius = 3.0 + 2.0 * next();
        scene.markers.push_back(vec3d(radius * std::cos(angle), 2.5 * next(), radius * std::sin(angle)));
    }
    scene.maxViewAngle = 1.3;
    return scene;
}

// Keeps `rays` of the frame's rays, spread evenly over them (and so over the pillars seen).
inline void keepRays(Kestrovanix::Sim::SimulatedFrame& frame, std::size_t rays) {
    const std::size_t seen = frame.rays.size();
    if (seen < rays) throw std::runtime_error("a frame sees fewer markers than asked for");
    for (std::size_t k = 0; k < rays; ++k) {
        frame.rays[k] = frame.rays[k * seen / rays];
        frame.markers[k] = frame.markers[k * seen / rays];
    }
    frame.rays.resize(rays);
    frame.markers.resize(rays);
}

// A history of simulated frames whose rays carry their true markers (confirmed), and the true
// state at the newest frame's start. With maxRays, frames keep that many of their rays.
struct Window {
    ObjectPtr<TrackingOptimizerHistory> history;
    std::vector<vec3> markers;
    OptimizerState truth;
};

inline Window simulatedWindow(const Kestrovanix::Sim::Trajectory& trajectory,
                              const Kestrovanix::Sim::MarkerScene& scene,
                              const Kestrovanix::Sim::FrameGenerator::Options& options, std::size_t frames,
                              std::size_t capacity = 32, std::size_t maxRays = SIZE_MAX) {
    Window w{ObjectPtr<TrackingOptimizerHistory>::create(capacity), floatMarkers(scene), {}};
    Kestrovanix::Sim::FrameGenerator generator(trajectory, scene, options);
    for (std::size_t f = 0; f < frames; ++f) {
        Kestrovanix::Sim::SimulatedFrame s = generator.next();
        if (maxRays != SIZE_MAX) keepRays(s, maxRays);
        TrackingOptimizerHistoryFrame frame;
        frame.time = KestrovanixCorporateClock::time_point(KestrovanixCorporateClock::duration(s.time));
        frame.up = s.up;
        frame.leap = s.leap;
        for (std::size_t r = 0; r < s.rays.size(); ++r) frame.rays.push_back({s.rays[r], NoRay, s.markers[r], true});
        w.history->appendFrame(frame);
        w.truth = Kestrovanix::Sim::optimizerStateOf(s.truth);
    }
    w.truth.accelerometerBias = KestrovanixMath::vectorCast<float>(options.accelerometerBias);
    return w;
}

// Rewrites every identified ray as the state predicts it, so that the stored derivatives are
// those of the prediction.
inline void makeConsistent(Window& w, const OptimizerState& state) {
    TrackingOptimizerHistory& history = *w.history;
    OptimizerSolveStep::Carry carry = OptimizerSolveStep::Carry::of(state);
    for (std::size_t i = 0; i < history.numFrames(); ++i) {
        TrackingOptimizerHistoryFrame& frame = history.getFrame(i);
        if (i > 0) carry.leapBack(frame.leap, state.accelerometerBias);
        for (HistoryRay& ray : frame.rays) {
            if (ray.marker >= w.markers.size()) continue;
            HistoryRay probe = ray;
            probe.optic.middle = vec2();
            OptimizerSolveStep::RayResidual r;
            if (!OptimizerSolveStep::residual(carry, state, w.markers[ray.marker], probe, sphereD, r)) continue;
            ray.optic =
                TrackingMath::opticRayFromMiddle(KestrovanixMath::vectorCast<double>(r.rho), sphereD, ray.optic.size);
        }
    }
}

inline float angleBetween(const quat& a, const quat& b) {
    const KestrovanixMath::quaternion<double> r =
        KestrovanixMath::conj(KestrovanixMath::quaternionCast<double>(a)) * KestrovanixMath::quaternionCast<double>(b);
    return static_cast<float>(2.0 * std::atan2(KestrovanixMath::norm(r.vec()), std::abs(r.w)));
}

// An environment whose answers the test writes: a fixed marker list, a ray filter, the next
// full match, and matching by position either scripted or by the nearest marker direction.
// The call named in failOn fails with 0x80004005 "scripted failure" (only its failOnCall-th
// time when that is not 0).
struct ScriptedBehaviour {
    struct MatchAnswer {
        std::vector<MarkerIndex> indices;
        Pose pose;
        bool ok = true;
    };

    std::vector<vec3> markers;
    bool mutableMarkers = false;
    std::function<bool(const vec3& up, const vec3& ray)> keep = [](const vec3&, const vec3&) { return true; };
    std::optional<MatchAnswer> matchAnswer;
    std::optional<std::vector<MarkerIndex>> positionAnswer;
    float positionCosine = 0.99995f;
    std::string failOn;
    int failOnCall = 0;
    int getMarkersCalls = 0;
    int matchCalls = 0;
    int positionCalls = 0;
    std::vector<vec3> lastMatchRays;

    void fail(const char* call) {
        if (failOn != call) return;
        if (failOnCall == 0 || ++_failCount == failOnCall) throw std::runtime_error("scripted failure");
    }
    void isMutable(LongBool& m) {
        fail("isMutable");
        m = mutableMarkers;
    }
    void getMarkers(std::vector<vec3>& out) {
        fail("getMarkers");
        ++getMarkersCalls;
        out = markers;
    }
    void filterRay(const vec3& up, const vec3& ray, LongBool& accepted) {
        fail("filterRay");
        accepted = keep(up, ray);
    }
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& indices, Pose& pose, LongBool& ok) {
        fail("match");
        ++matchCalls;
        lastMatchRays.assign(rays.begin(), rays.end());
        indices.assign(rays.size(), NoMarker);
        ok = false;
        if (!matchAnswer) return;
        indices = matchAnswer->indices;
        pose = matchAnswer->pose;
        ok = matchAnswer->ok;
    }
    void matchByPosition(std::span<const vec3> rays, const vec3& position, std::vector<MarkerIndex>& indices) {
        fail("matchByPosition");
        ++positionCalls;
        if (positionAnswer) {
            indices = *positionAnswer;
            return;
        }
        indices.assign(rays.size(), NoMarker);
        for (std::size_t r = 0; r < rays.size(); ++r) {
            // Nearest by direction; two markers within the cone are ambiguous.
            for (std::size_t k = 0; k < markers.size(); ++k) {
                const vec3 d = KestrovanixMath::normalized(markers[k] - position);
                if (!(KestrovanixMath::dot(d, rays[r]) > positionCosine)) continue;
                indices[r] = indices[r] == NoMarker ? static_cast<MarkerIndex>(k) : DroppedMarker;
            }
        }
    }

private:
    int _failCount = 0;
};

class ScriptedEnvironment
    : public Kestrovanix::InterfaceContract::Implements<ScriptedEnvironment,
                                                        Kestrovanix::InterfaceContract::InterfacedObject, IEnvironment>,
      public ScriptedBehaviour {};

class ScriptedMutableEnvironment
    : public Kestrovanix::InterfaceContract::Implements<ScriptedMutableEnvironment,
                                                        Kestrovanix::InterfaceContract::InterfacedObject, IEnvironment,
                                                        IMutableEnvironment>,
      public ScriptedBehaviour {
public:
    std::int32_t updateId = -1;
    int updateCalls = 0;
    std::size_t lastUpdateRays = 0;

    void update(float, std::span<const float> sizes, std::span<const vec3>, std::span<const vec2>,
                std::span<const KestrovanixMath::matrix<float, 2, 3>>, const vec3&, LongBool& done) {
        ++updateCalls;
        lastUpdateRays = sizes.size();
        done = true;
    }
    void getUpdateId(std::int32_t& id) { id = updateId; }
};

// The full match an environment would give for a simulated frame: the true markers and the
// camera pose in the up-aligned frame that the optimizer hands it.
inline ScriptedBehaviour::MatchAnswer truthMatch(const Kestrovanix::Sim::SimulatedFrame& frame) {
    const quat qUp = KestrovanixMath::quaternionFromToNn(frame.up, KestrovanixMath::UnitY{});
    const quat rotation = KestrovanixMath::quaternionCast<float>(frame.truth.rotation);
    return {std::vector<MarkerIndex>(frame.markers.begin(), frame.markers.end()),
            {KestrovanixMath::vectorCast<float>(Kestrovanix::Sim::cameraCentre(frame.truth)),
             rotation * KestrovanixMath::conj(qUp)},
            true};
}

}  // namespace OptimizerTest

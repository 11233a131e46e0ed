#pragma once
// A walk through a room of pillars for the optimizer benchmarks, and per-iteration latency
// percentiles reported as counters.

#include "OptimizerFixtures.h"
#include "PillarsScene.h"
#include "PluginSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace OptimizerBench {

using namespace OptimizerTest;
using namespace Kestrovanix::Sim;

// 45 pillars over 12 x 12 m, a walk around the middle; every frame sees at least 32 markers.
struct PillarsRoom {
    std::vector<PillarsTest::DirectedPillar> room = PillarsTest::randomRoom(45, 12.0f, 1.0f, 11);
    MarkerScene scene;
    WalkingCircle walk{[] {
        WalkingCircle::Parameters p;
        p.centre = vec3d(6.0, 1.3, 6.0);
        p.radius = 1.0;
        p.tilt = 0.05;
        return p;
    }()};
    FrameGenerator::Options options = [] {
        FrameGenerator::Options o;
        o.middleNoise = 1e-4;
        return o;
    }();

    PillarsRoom() : scene(pillarsScene(room)) {
        scene.maxViewAngle = 1.4;
        scene.minDistance = 1.0;
        scene.maxDistance = 8.0;
    }

    IEnvironment environment() const {
        IEnvironment e;
        PillarsTest::loadPlugin().createEnvironment(PillarsTest::layoutText(room, PillarsTest::Scheme::Kestrovanix()),
                                                    e);
        if (!e) throw std::runtime_error("the pillars plug-in gave no environment");
        return e;
    }
};

// Keeps `rays` of the frame's rays, whole pillars first: the markers of pillars spread evenly
// over those seen, then what is left of the count from the next pillar. The full match finds
// pillars only among whole ones.
inline void keepPillars(SimulatedFrame& frame, const MarkerScene& scene, std::size_t rays) {
    std::vector<std::uint32_t> pillars;
    for (const std::uint32_t m : frame.markers) {
        if (pillars.empty() || pillars.back() != scene.groups[m]) pillars.push_back(scene.groups[m]);
    }
    const std::size_t wanted = std::min(pillars.size(), (rays + 2) / 3);
    std::vector<std::uint32_t> chosen;
    for (std::size_t k = 0; k < wanted; ++k) chosen.push_back(pillars[k * pillars.size() / wanted]);
    SimulatedFrame kept = frame;
    kept.rays.clear();
    kept.markers.clear();
    for (const std::uint32_t pillar : chosen) {
        for (std::size_t r = 0; r < frame.rays.size() && kept.rays.size() < rays; ++r) {
            if (scene.groups[frame.markers[r]] != pillar) continue;
            kept.rays.push_back(frame.rays[r]);
            kept.markers.push_back(frame.markers[r]);
        }
    }
    if (kept.rays.size() < rays) throw std::runtime_error("a frame sees fewer markers than asked for");
    frame = std::move(kept);
}

// The environment as the optimizer sees it, counting its full matches.
class CountingEnvironment : public Kestrovanix::InterfaceContract::Implements<
                                CountingEnvironment, Kestrovanix::InterfaceContract::InterfacedObject, IEnvironment> {
public:
    explicit CountingEnvironment(IEnvironment inner) : _inner(std::move(inner)) {}
    void isMutable(LongBool& m) { _inner.isMutable(m); }
    void getMarkers(std::vector<vec3>& markers) { _inner.getMarkers(markers); }
    void filterRay(const vec3& up, const vec3& ray, LongBool& keep) { _inner.filterRay(up, ray, keep); }
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& markers, Pose& pose, LongBool& found) {
        ++matches;
        _inner.match(rays, markers, pose, found);
    }
    void matchByPosition(std::span<const vec3> rays, const vec3& position, std::vector<MarkerIndex>& markers) {
        _inner.matchByPosition(rays, position, markers);
    }
    int matches = 0;

private:
    IEnvironment _inner;
};

// Times each iteration; p50 and p99 in microseconds become the benchmark's counters.
class Latencies {
public:
    explicit Latencies(std::size_t expected) { _samples.reserve(expected); }
    void add(std::chrono::steady_clock::duration d) {
        _samples.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    void report(benchmark::State& state) {
        if (_samples.empty()) return;
        std::sort(_samples.begin(), _samples.end());
        const auto at = [&](double q) { return _samples[static_cast<std::size_t>(q * (_samples.size() - 1))]; };
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
    }

private:
    std::vector<double> _samples;
};

// A state off the truth by about 2 cm and 0.5 degrees, from which every solver starts.
inline OptimizerState perturbed(const OptimizerState& truth) {
    OptimizerState s = truth;
    s.position += vec3(0.012f, -0.01f, 0.013f);
    s.rotation = KestrovanixMath::normalized(
        KestrovanixMath::quaternionFromAxisAngle(vec3(0.3f, 1.0f, -0.2f), 0.0087f) * s.rotation);
    return s;
}

// Half the weighted squared residuals of the window at a state, as both solvers minimise it.
inline double windowCost(const Window& w, const OptimizerState& state) {
    const TrackingOptimizerHistory& history = *w.history;
    OptimizerSolveStep::Carry carry = OptimizerSolveStep::Carry::of(state);
    double cost = 0.0;
    for (std::size_t i = 0; i < history.numFrames(); ++i) {
        const TrackingOptimizerHistoryFrame& frame = history.getFrame(i);
        if (i > 0) carry.leapBack(frame.leap, state.accelerometerBias);
        const double weight = static_cast<double>(history.numFrames() - i) / static_cast<double>(history.maxFrames());
        for (const HistoryRay& ray : frame.rays) {
            OptimizerSolveStep::RayResidual r;
            if (ray.marker >= w.markers.size() ||
                !OptimizerSolveStep::residual(carry, state, w.markers[ray.marker], ray, sphereD, r)) {
                continue;
            }
            const double wr = weight * ray.optic.size;
            cost += 0.5 * wr * wr * r.squaredError;
        }
    }
    return cost;
}

}  // namespace OptimizerBench

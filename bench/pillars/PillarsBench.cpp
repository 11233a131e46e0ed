// match and matchByPosition on synthetic rooms of 12 and 100 pillars, called as the tracking
// engine calls them: through IEnvironment.
#include "SyntheticRoom.h"

#include <kestrovanix/pillars/ManyPillarsEnvironment.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <stdexcept>

namespace {

using namespace PillarsTest;
using Kestrovanix::InterfaceContract::LongBool;
using Kestrovanix::InterfaceContract::ObjectPtr;
using Kestrovanix::Zyl::Environment::IEnvironment;
using Kestrovanix::Zyl::Environment::MarkerIndex;

struct Scene {
    IEnvironment environment;
    Pose camera;
    std::vector<vec3> rays;       // tracker frame, for match
    std::vector<vec3> worldRays;  // world orientation, for matchByPosition
};

// A room of n pillars at one pillar per 8 m^2 and a camera in its middle that sees the
// pillars between 1.5 and 4.5 m away, which match must identify.
Scene sceneOf(std::size_t n) {
    const float side = std::sqrt(8.0f * static_cast<float>(n));
    const std::vector<DirectedPillar> room = randomRoom(n, side, 2.0f, 7);
    Scene scene;
    scene.environment = ObjectPtr<ManyPillarsEnvironment>::create(room, Scheme::Kestrovanix()).as<IEnvironment>();
    for (float offset = 0.0f; offset < side / 2.0f; offset += 0.25f) {
        scene.camera = {{side / 2.0f + offset, 1.3f, side / 2.0f - offset}, heading(0.3f)};
        std::vector<std::size_t> seen;
        for (std::size_t id = 0; id < room.size(); ++id) {
            const vec3 d = room[id].position - scene.camera.position;
            const float distance = std::hypot(d.x(), d.z());
            if (distance >= 1.5f && distance <= 4.5f) seen.push_back(id);
        }
        scene.rays = viewOf(scene.camera, room, Scheme::Kestrovanix(), seen).rays;
        std::vector<MarkerIndex> markers;
        Pose pose;
        LongBool found;
        scene.environment.match(scene.rays, markers, pose, found);
        if (!found) continue;
        for (const vec3& ray : scene.rays) scene.worldRays.push_back(KestrovanixMath::mul(scene.camera.rotation, ray));
        return scene;
    }
    throw std::runtime_error("no view of the room matches");
}

void BM_Match(benchmark::State& state) {
    const Scene scene = sceneOf(static_cast<std::size_t>(state.range(0)));
    std::vector<MarkerIndex> markers;
    Pose pose;
    LongBool found;
    for (auto _ : state) {
        scene.environment.match(scene.rays, markers, pose, found);
        benchmark::DoNotOptimize(pose);
    }
    state.counters["rays"] = static_cast<double>(scene.rays.size());
}
BENCHMARK(BM_Match)->Arg(12)->Arg(100);

void BM_MatchByPosition(benchmark::State& state) {
    const Scene scene = sceneOf(static_cast<std::size_t>(state.range(0)));
    std::vector<MarkerIndex> markers;
    for (auto _ : state) {
        scene.environment.matchByPosition(scene.worldRays, scene.camera.position, markers);
        benchmark::DoNotOptimize(markers.data());
    }
    state.counters["rays"] = static_cast<double>(scene.worldRays.size());
}
BENCHMARK(BM_MatchByPosition)->Arg(12)->Arg(100);

}  // namespace

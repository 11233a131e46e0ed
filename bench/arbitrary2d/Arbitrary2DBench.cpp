#include "SpacedMarkers.h"

#include <kestrovanix/arbitrary2d/ZylEnvironmentArbitrary2D.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace Kestrovanix::Zyl::Environment;
using namespace Kestrovanix::Zyl::Environment::Arbitrary2D;

// Markers one per square metre on average.
std::vector<vec2> layoutOf(std::size_t count, std::mt19937& rng) {
    return Arbitrary2DTest::spacedMarkers(rng, count, std::sqrt(static_cast<float>(count)));
}

// Matching from nothing with the tracker 1.6 m under the middle of a ceiling of state.range(0)
// markers, seeing every marker within 60 degrees of straight up.
void Match(benchmark::State& state) {
    std::mt19937 rng(7);
    const auto count = static_cast<std::size_t>(state.range(0));
    const ZylEnvironmentArbitrary2D environment(layoutOf(count, rng), 3.2f, false);
    std::vector<vec3> markers;
    environment.getMarkers(markers);
    const float middle = std::sqrt(static_cast<float>(count)) / 2.0f;
    const vec3 position{middle, 1.6f, middle};
    std::vector<vec3> rays;
    for (const vec3& m : markers) {
        const vec3 d = (m - position) / KestrovanixMath::norm(m - position);
        if (d.y() > 0.5f) rays.push_back(d);
    }
    std::vector<MarkerIndex> indices;
    KestrovanixMath::poseP3Q<float> pose;
    Kestrovanix::InterfaceContract::LongBool found;
    for (auto _ : state) {
        environment.match(rays, indices, pose, found);
        benchmark::DoNotOptimize(found);
    }
    if (!found) state.SkipWithError("no match");
    state.counters["rays"] = static_cast<double>(rays.size());
}
BENCHMARK(Match)->Arg(30)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

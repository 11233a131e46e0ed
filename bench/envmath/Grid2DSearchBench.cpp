#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <kestrovanix/envmath/Grid2DSearch.h>

namespace {

using Grid = KestrovanixMath::Grid2DSearch<float>;
using Point = KestrovanixMath::vector<float, 2>;

std::vector<Point> randomPoints(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 20.0f);
    std::vector<Point> points(count);
    for (Point& p : points) p = {u(rng), u(rng)};
    return points;
}

// One query of a marker field with one point per cell, as the arbitrary-2D
// environment builds it; the radius is the benchmark's argument in centimetres.
void GridQuery(benchmark::State& state) {
    const Grid grid(randomPoints(static_cast<std::size_t>(state.range(0)), 1), 1.0f);
    const std::vector<Point> centres = randomPoints(1024, 2);
    const float radius = static_cast<float>(state.range(1)) / 100.0f;
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(grid.getPointsInCircle(centres[i++ % centres.size()], radius));
}
BENCHMARK(GridQuery)->Args({400, 30})->Args({400, 200})->Args({10000, 30});

void GridBuild(benchmark::State& state) {
    const std::vector<Point> points = randomPoints(static_cast<std::size_t>(state.range(0)), 3);
    for (auto _ : state) benchmark::DoNotOptimize(Grid(points, 1.0f));
}
BENCHMARK(GridBuild)->Arg(400)->Arg(10000);

}  // namespace

// doIteration of the tracking optimizer over the pillars plug-in: 32 frames of 4, 16 or 32
// rays in the window, one new frame per call, with matching by position only or with the
// environment's full match; and the solve step alone on such a window.
#include "optimizer/TrackingOptimizer.h"

#include "OptimizerBenchScene.h"

namespace {

using namespace OptimizerBench;
using Clock = KestrovanixCorporateClock;

constexpr int measuredFrames = 2000;

void BM_DoIteration(benchmark::State& state) {
    const std::size_t rays = static_cast<std::size_t>(state.range(0));
    const bool fullMatch = state.range(1) != 0;
    const PillarsRoom room;
    FrameGenerator generator(room.walk, room.scene, room.options);
    const auto environment = ObjectPtr<CountingEnvironment>::create(room.environment());
    const auto optimizer = ObjectPtr<TrackingOptimizer>::create(environment.as<IEnvironment>(), room.options.sphereD);
    const auto feed = [&](SimulatedFrame frame, bool whole) {
        if (!whole) keepPillars(frame, room.scene, rays);
        optimizer->addTrackingFrame(Clock::time_point(Clock::duration(frame.time)), frame.rays, frame.up, frame.leap,
                                    false, false);
    };
    // Whole frames until the pose is found, then a window of frames of the size under test.
    for (int f = 0; f < 100 && !optimizer->getOptimizerStatus().valid; ++f) {
        feed(generator.next(), true);
        optimizer->doIteration();
    }
    for (int f = 0; f < 40; ++f) {
        feed(generator.next(), false);
        optimizer->doIteration();
    }
    if (!optimizer->getOptimizerStatus().valid) throw std::runtime_error("the optimizer found no pose");
    std::vector<SimulatedFrame> frames;
    for (int f = 0; f < measuredFrames; ++f) frames.push_back(generator.next());

    Latencies latencies(measuredFrames);
    std::size_t k = 0;
    int valid = 0;
    const int matchesBefore = environment->matches;
    for (auto _ : state) {
        state.PauseTiming();
        if (fullMatch) {
            // The newest frame lost its confirmed identities and one ray is unknown: the next
            // frame is matched by the environment's full match.
            for (HistoryRay& ray : optimizer->history().getFrame(0).rays) ray.markerConfirmed = false;
            optimizer->history().getFrame(0).rays.front().marker = NoMarker;
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        feed(frames[k++], false);
        optimizer->doIteration();
        latencies.add(std::chrono::steady_clock::now() - start);
        valid += optimizer->getOptimizerStatus().valid ? 1 : 0;
    }
    latencies.report(state);
    state.counters["valid_share"] = static_cast<double>(valid) / static_cast<double>(k);
    state.counters["full_match_share"] =
        static_cast<double>(environment->matches - matchesBefore) / static_cast<double>(k);
}
BENCHMARK(BM_DoIteration)
    ->ArgsProduct({{4, 16, 32}, {0, 1}})
    ->ArgNames({"rays", "fullMatch"})
    ->Iterations(measuredFrames)
    ->Unit(benchmark::kMicrosecond);

void BM_SolveStep(benchmark::State& state) {
    const std::size_t rays = static_cast<std::size_t>(state.range(0));
    const PillarsRoom room;
    Window w = simulatedWindow(room.walk, room.scene, room.options, 32, 32, rays);
    const OptimizerState start = perturbed(w.truth);
    OptimizerSolveStep solver;
    Latencies latencies(static_cast<std::size_t>(state.max_iterations));
    bool ok = true;
    for (auto _ : state) {
        OptimizerState s = start;
        float quality = 0.0f;
        const auto t0 = std::chrono::steady_clock::now();
        ok = solver.optimize(*w.history, w.markers, sphereD, s, quality) && ok;
        latencies.add(std::chrono::steady_clock::now() - t0);
        benchmark::DoNotOptimize(s);
    }
    if (!ok) state.SkipWithError("the solve step failed");
    latencies.report(state);
}
BENCHMARK(BM_SolveStep)->Arg(4)->Arg(16)->Arg(32)->ArgName("rays")->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

// getExtrapolatedState as the consumer calls it once per output, with 32 complete leaps and an
// incomplete one in the extrapolator (33 points) and the pose trusted: a look-ahead, the
// newest data time, and a look-back.
#include "standalone/StandaloneTracking.h"

#include "OptimizerBenchScene.h"

namespace {

using namespace OptimizerBench;
using Clock = KestrovanixCorporateClock;

constexpr int measuredCalls = 200000;

void BM_GetExtrapolatedState(benchmark::State& state) {
    const Clock::duration ahead(state.range(0));
    const PillarsRoom room;
    FrameGenerator generator(room.walk, room.scene, room.options);
    const auto tracking = ObjectPtr<StandaloneTracking>::create(room.environment(), room.options.sphereD);
    SimulatedFrame frame;
    for (int f = 0; f < 100; ++f) {
        frame = generator.next();
        tracking->addTrackingFrame(Clock::time_point(Clock::duration(frame.time)), frame.rays, frame.up, frame.leap,
                                   false, false);
        tracking->doIteration();
    }
    if (tracking->getState(Clock::duration(0)).stability.stage != 2) throw std::runtime_error("no trusted pose");
    // Half of the next frame's leap has been integrated so far.
    frame = generator.next();
    InertialLeap<float> partial = frame.leap;
    partial.dt *= 0.5f;
    tracking->addIncompleteLeap(Clock::time_point(Clock::duration(frame.time)), partial);

    Latencies latencies(measuredCalls);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        State s = tracking->getExtrapolatedState(ahead);
        latencies.add(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(s);
    }
    latencies.report(state);
}
BENCHMARK(BM_GetExtrapolatedState)->Arg(200000)->Arg(0)->Arg(-200000)->Iterations(measuredCalls);

}  // namespace

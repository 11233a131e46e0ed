// The per-sample work before a FreeD send: the deadband filter and the packet encoding.
#include "freed/FreeD_D1.h"
#include "freed/TrackingStateDeadbandFilter.h"

#include <benchmark/benchmark.h>

namespace {

using Kestrovanix::Zyl::Tracking::State;

State restingState() {
    State state{};
    state.pose.position = {1.25f, 1.6f, -3.5f};
    state.pose.rotation = normalized(KestrovanixMath::quaternion<float>{0.1f, 0.7f, -0.2f, 0.6f});
    state.stability.stage = 2;
    return state;
}

void BM_EncodeFreeD_D1(benchmark::State& bench) {
    State state = restingState();
    Kestrovanix::FreeDProtocol::Packet packet{};
    int zoom = 0;
    for (auto _ : bench) {
        state.pose.position[0] += 1e-6f;
        auto record = Kestrovanix::FreeDProtocol::encodeFreeD_D1(state, 1, 4096, ++zoom, 512, packet);
        benchmark::DoNotOptimize(record);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_EncodeFreeD_D1);

// At rest: after the window fills, every sample goes through the stable smoothing.
void BM_DeadbandFilterAtRest(benchmark::State& bench) {
    Kestrovanix::TrackingStateDeadbandFilter filter{FilterSettings{}};
    const State state = restingState();
    for (auto _ : bench) {
        State out = filter.process(state, 0.0f, 0.0f);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_DeadbandFilterAtRest);

}  // namespace

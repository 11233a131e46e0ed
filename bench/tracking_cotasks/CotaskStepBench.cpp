// One 0.5 ms step of a running default cotask: a gyroscope and an accelerometer packet
// through the connection into the leap, the up collector and, every fourth, the extrapolator.
#include "CotaskStepRig.h"

#include <benchmark/benchmark.h>

namespace {

void BM_CotaskStep(benchmark::State& state) {
    Kestrovanix::CotaskTest::CotaskStepRig rig;
    for (auto _ : state) rig.step();
}
BENCHMARK(BM_CotaskStep);

}  // namespace

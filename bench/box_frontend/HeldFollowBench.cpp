// What the front end's sweep costs for each connection it holds for its client, ten times a second:
// the kernel's count of what the socket holds unsent, whether the client took any of it or shows a
// sign of reading, and whether the client reset the connection. A loopback connection whose client
// takes nothing.
#include "frontend/ReadingSign.h"
#include "frontend/UnsentBytes.h"

#include <benchmark/benchmark.h>
#include <kestrovanix/testsupport/LoopbackPair.h>

#include <cstdint>

namespace {

void BM_FollowHeldConnection(benchmark::State& state) {
    const KxTest::LoopbackPair held;
    held.fillServer();
    const std::uint64_t mark = UnsentBytes::mark(held.server());
    ReadingSign reading;
    reading.restart(UnsentBytes::look(held.server()));
    for (auto _ : state) {
        const UnsentBytes::Look look = UnsentBytes::look(held.server());
        benchmark::DoNotOptimize(UnsentBytes::takenSince(look, mark));
        benchmark::DoNotOptimize(reading.seen(look));
    }
}
BENCHMARK(BM_FollowHeldConnection);

}  // namespace

BENCHMARK_MAIN();

// The debug recorder full (100000 samples): how long a download holds the lock, what that costs a
// sample arriving meanwhile, and what serialising the dump costs in time and memory.
#include "recorder/TrackingDataRecorder.h"

#include <kestrovanix/testsupport/AllocationCounter.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// What is live on the heap, so that a serialisation's peak shows: in the blocks' usable sizes,
// from the program's first static object on (a block of the start-up may be given back later,
// so the count may go below 0).
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void allocated(void* block) {
    const long long now = liveBytes += static_cast<long long>(malloc_usable_size(block));
    long long peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}

void releasing(void* block) {
    liveBytes -= static_cast<long long>(malloc_usable_size(block));
}

const bool followingTheHeap = [] {
    KxTest::setAllocationHooks({.allocated = allocated, .releasing = releasing});
    return true;
}();

using Clock = std::chrono::steady_clock;

Kestrovanix::TrackingDataRecorder& fullRecorder() {
    static Kestrovanix::TrackingDataRecorder recorder;
    static const bool filled = [] {
        recorder.startRecording();
        Kestrovanix::Zyl::Tracking::State state;
        state.stability.stage = 2;
        for (int n = 0; n < 100000; ++n) {
            state.pose.position = {0.001f * n, 1.5f, -0.3f};
            state.velocity = {0.01f * (n % 7), 0.2f, 0.0f};
            recorder.onSendTrackingData(state, Clock::now(), n % 2 ? std::optional(state) : std::nullopt);
        }
        return true;
    }();
    (void)filled;
    return recorder;
}

// The copy under the lock: what the lock hold of one download is.
void BM_GetRecordedDump(benchmark::State& state) {
    auto& recorder = fullRecorder();
    for (auto _ : state) benchmark::DoNotOptimize(recorder.getRecordedDump());
}
BENCHMARK(BM_GetRecordedDump)->Unit(benchmark::kMillisecond);

// A sample every 200 us, as a fast sender ticks, while another thread downloads every 5 ms (far
// more often than a user does): a sample that meets a copy waits for the rest of it.
void BM_SampleDuringDownloads(benchmark::State& state) {
    auto& recorder = fullRecorder();
    std::atomic<bool> done{false};
    std::thread downloads([&] {
        while (!done) {
            benchmark::DoNotOptimize(recorder.getRecordedDump());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Kestrovanix::Zyl::Tracking::State sample;
    std::vector<double> delays;
    delays.reserve(state.max_iterations);
    for (auto _ : state) {
        const auto start = Clock::now();
        recorder.onSendTrackingData(sample, start, std::nullopt);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        delays.push_back(us);
        state.SetIterationTime(us / 1e6);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
    downloads.join();
    std::sort(delays.begin(), delays.end());
    state.counters["p50_us"] = delays[delays.size() / 2];
    state.counters["p99_us"] = delays[delays.size() * 99 / 100];
    state.counters["max_us"] = delays.back();
}
BENCHMARK(BM_SampleDuringDownloads)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

template <class Serialise>
void serialise(benchmark::State& state, Serialise&& write) {
    const Kestrovanix::TrackingDump dump = fullRecorder().getRecordedDump();
    long long peak = 0;
    std::size_t length = 0;
    for (auto _ : state) {
        const long long before = liveBytes.load();
        peakBytes = before;
        const std::string text = write(dump);
        length = text.size();
        peak = std::max(peak, peakBytes.load() - before);
    }
    state.counters["peak_MB"] = double(peak) / 1e6;
    state.counters["text_MB"] = double(length) / 1e6;
}

void BM_SerialiseThroughDocument(benchmark::State& state) {
    serialise(state, [](const Kestrovanix::TrackingDump& dump) { return nlohmann::json(dump).dump(); });
}
BENCHMARK(BM_SerialiseThroughDocument)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SerialiseStreamed(benchmark::State& state) {
    serialise(state, [](const Kestrovanix::TrackingDump& dump) { return Kestrovanix::dumpToJsonText(dump); });
}
BENCHMARK(BM_SerialiseStreamed)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

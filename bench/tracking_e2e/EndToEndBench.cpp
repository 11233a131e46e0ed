// A minute of walking among pillars, as the tracker sends it: 120000 inertial steps and 3000
// frames. The packets go into a tracking cotask's connection in memory, through interop, the
// cotask and its worker (host CPU time per inertial step on the sending thread, per frame on
// the rest of the process); then the same packets through a raw-data cotask into the tracking
// parts alone, each frame's doIteration timed.
#include "InternalTestObjects.h"
#include "OptimizerBenchScene.h"

#include <kestrovanix/simmotion/TrackerFeeder.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <thread>

namespace {

using namespace InternalTest;
using OptimizerBench::Latencies;
using OptimizerBench::PillarsRoom;

constexpr std::int64_t steps = 120000;
constexpr std::int64_t samplesPerFrame = 40;
constexpr std::int64_t ticksPerSecond = 10'000'000;

using Packets = std::vector<std::pair<std::uint8_t, Bytes>>;

ILibraryInternal library() {
    return InterfaceContract::getLibraryInterface<ILibrary>(KX_TRACKING_LIBRARY).queryInterface<ILibraryInternal>();
}

// The tracker's packets of the walk, made before anything is timed.
const Packets& walkPackets(const PillarsRoom& room) {
    static const Packets packets = [&] {
        struct Keep : Sim::TaskOutput {
            Packets kept;
            void send(std::uint8_t id, Sim::ByteView payload) override {
                kept.emplace_back(id, Bytes(payload.begin(), payload.end()));
            }
        } out;
        Sim::TrackerFeeder feeder(room.walk, room.scene, {});
        for (std::int64_t k = 0; k < steps; ++k) feeder.step(out);
        return out.kept;
    }();
    return packets;
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_WalkThroughCotask(benchmark::State& state) {
    const PillarsRoom room;
    const Packets& packets = walkPackets(room);
    const ILibraryInternal internal = library();
    for (auto _ : state) {
        ITrackingCotask cotask;
        IConnection connection;
        internal.createTrackingCotask(cotask, connection, TrackingVariant::TrackingCotask2, RecordedProperties::make(),
                                      room.environment());
        const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double threadStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (const auto& [id, payload] : packets) {
            connection.packet(Packet{id, payload.data(), static_cast<std::uint32_t>(payload.size())});
            // The worker gets its turn at each frame start, as at the tracker's pace.
            if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double sending = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
        State last{};
        cotask.getState(0.05f, last);
        cotask = {};
        connection = {};  // the worker stops
        const double all = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
        if (last.stability.stage != 2) state.SkipWithError("the walk was not tracked to the end");
        state.counters["step_cpu_us"] = sending / steps * 1e6;
        state.counters["frame_cpu_us"] = (all - sending) / (steps / samplesPerFrame) * 1e6;
    }
}
BENCHMARK(BM_WalkThroughCotask)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A raw-data cotask's frames and leaps in progress, in order.
class KeptData
    : public InterfaceContract::Implements<KeptData, InterfaceContract::InterfacedObject, ITrackingDataCallback> {
public:
    struct Frame {
        std::vector<OpticRay> rays;
        vec3f up;
        InertialLeap<float> leap;
        LongBool accelerometer, gyroscope;
    };
    std::vector<Frame> frames;
    void onTrackingFrame(std::span<const OpticRay> rays, const vec3f& up, const InertialLeap<float>& leap,
                         LongBool accelerometer, LongBool gyroscope) {
        frames.push_back({{rays.begin(), rays.end()}, up, leap, accelerometer, gyroscope});
    }
    void onIncompleteInertialLeapProgress(const InertialLeap<float>&) {}
    void onTaskFinished() {}
};

void BM_WalkDoIteration(benchmark::State& state) {
    const PillarsRoom room;
    const Packets& packets = walkPackets(room);
    const ILibraryInternal internal = library();
    auto data = ObjectPtr<KeptData>::create();
    {
        ITrackingDataCotask cotask;
        IConnection connection;
        internal.createTrackingDataCotask(cotask, connection, RecordedProperties::make(),
                                          data.as<ITrackingDataCallback>());
        for (const auto& [id, payload] : packets)
            connection.packet(Packet{id, payload.data(), static_cast<std::uint32_t>(payload.size())});
    }
    for (auto _ : state) {
        IStandaloneTracking tracking;
        internal.createStandaloneTracking(room.environment(), room.options.sphereD, tracking);
        Latencies latencies(data->frames.size());
        std::int64_t time = 0;
        for (const KeptData::Frame& f : data->frames) {
            tracking.addTrackingFrame(time, f.rays, f.up, f.leap, f.accelerometer, f.gyroscope);
            const auto start = std::chrono::steady_clock::now();
            tracking.doIteration();
            latencies.add(std::chrono::steady_clock::now() - start);
            time += std::llround(static_cast<double>(f.leap.dt) * ticksPerSecond);
        }
        State last{};
        tracking.getState(0, last);
        if (last.stability.stage != 2) state.SkipWithError("the walk was not tracked to the end");
        latencies.report(state);
        state.counters["frames"] = static_cast<double>(data->frames.size());
    }
}
BENCHMARK(BM_WalkDoIteration)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The tracking data sender as the box runs it, in a temporary working folder with a simulated
// tracker on 127.0.0.2 (run through tests/support/fixed_ports.sh): genlock edge to FreeD packet
// against the kernel's receive time, the cost of one tick, and the timer's jitter and CPU use.
// The Busy cases run the same beside what else the box does at its busiest (see BusyBox).
// Run the fake-library and the real-library cases in separate processes (--benchmark_filter):
// a process binds one tracking library.
#include "FakeLensEncoders.h"
#include "FakeTrackingFixture.h"
#include "PillarsScene.h"
#include "PluginSupport.h"
#include "recorder/TrackingDataRecorder.h"
#include "sender/TrackingDataSender.h"

#include <kestrovanix/sim/PropertyStore.h>
#include <kestrovanix/sim/Wire.h>
#include <kestrovanix/simmotion/TrackingRun.h>
#include <kestrovanix/testsupport/AllocationCounter.h>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace Sim = Kestrovanix::Sim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A render host on an ephemeral loopback port that reads the kernel's receive time of each datagram.
class StampingReceiver {
public:
    StampingReceiver() : _fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || ::setsockopt(_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("StampingReceiver: no socket");
        }
        _port = ntohs(address.sin_port);
    }
    ~StampingReceiver() { ::close(_fd); }

    std::uint16_t port() const { return _port; }

    // The receive time (CLOCK_REALTIME, ns) of the next datagram; empty after the wait.
    std::optional<std::int64_t> receive(std::chrono::milliseconds wait = 1000ms) {
        const timeval timeout{static_cast<time_t>(wait.count() / 1000),
                              static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::uint8_t data[64];
        iovec io{data, sizeof data};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(_fd, &message, 0) < 0) return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                return std::int64_t(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
            }
        }
        return std::nullopt;
    }

    void drain() {
        while (receive(50ms)) {
        }
    }

private:
    int _fd;
    std::uint16_t _port = 0;
};

// The application's parts in a temporary working folder holding the given libraries.
class Box {
public:
    // With encoders, the application has that encoder manager and runs it with these roles.
    Box(const std::vector<fs::path>& libraries, TrackerSettings tracker, ServerSettings server,
        std::shared_ptr<EncoderManager> encoders = {}, EncoderSettings roles = {}) {
        _gpio.reset();
        _gpio.addChip(4, 32);
        _led.emplace(LedThreads::None);
        std::string pattern = (fs::temp_directory_path() / "kx_sender_bench_XXXXXX").string();
        _root = mkdtemp(pattern.data());
        fs::create_directories(_root / "etc");
        fs::create_directories(_root / "work");
        for (const fs::path& file : libraries) fs::create_symlink(file, _root / "work" / file.filename());
        _previousFolder = fs::current_path();
        fs::current_path(_root / "work");
        SettingsProvider::setDefaultSettingsFileLocation((_root / "etc").string() + "/");
        server.ip = Kestrovanix::Networking::IPAddress::Loopback();
        server.port = receiver.port();
        Settings settings;
        settings.trackerSettings = std::move(tracker);
        settings.serverSettings = server;
        settings.encoderSettings = std::move(roles);
        std::ofstream(_root / "etc" / "settings.json") << nlohmann::json(settings).dump(4);
        const auto logger = KxTest::recordingLogger(std::make_shared<KxTest::LogRecorder>());
        logger->set_level(spdlog::level::info);
        _settingsProvider = std::make_unique<SettingsProvider>(logger);
        status = std::make_unique<AppStatus>(*_led, [] { return std::vector<Utils::InterfaceAddress>{}; });
        _app.emplace(KxTest::TestApplication::Parts{.logger = logger,
                                                    .settingsProvider = _settingsProvider.get(),
                                                    .ledController = &*_led,
                                                    .appStatus = status.get(),
                                                    .encoderManager = encoders});
        if (encoders) encoders->run();
        TrackingDataProvider::setTrackerAddress(KxTest::trackerAddress);
        std::promise<void> promise;
        _future = promise.get_future();
        sender = std::make_unique<TrackingDataSender>(std::move(promise), &_recorder);
    }
    ~Box() {
        sender.reset();
        _app.reset();
        status.reset();
        _settingsProvider.reset();
        TrackingDataProvider::setTrackerAddress(std::nullopt);
        SettingsProvider::setDefaultSettingsFileLocation(SettingsProvider::productSettingsFileLocation);
        fs::current_path(_previousFolder);
        std::error_code ignored;
        fs::remove_all(_root, ignored);
        _led.reset();
        _gpio.reset();
    }

    // The edge's time (CLOCK_REALTIME, ns) just before it reaches the fake chip.
    std::int64_t edge() {
        const std::int64_t now = realtimeNs();
        _gpio.injectEdges(4, 16, {1});
        return now;
    }
    bool failed() const { return _future.wait_for(0s) == std::future_status::ready; }
    Kestrovanix::TrackingDataRecorder& recorder() { return _recorder; }

    StampingReceiver receiver;
    std::unique_ptr<AppStatus> status;
    std::unique_ptr<TrackingDataSender> sender;

private:
    KxTest::FakeGpio& _gpio = KxTest::FakeGpio::install();
    std::optional<LedController> _led;
    fs::path _root;
    fs::path _previousFolder;
    std::unique_ptr<SettingsProvider> _settingsProvider;
    std::optional<KxTest::TestApplication> _app;
    Kestrovanix::TrackingDataRecorder _recorder;
    std::future<void> _future;
};

const std::vector<fs::path> fakeLibraries{KxTest::deviceNetworkFile, KxTest::selectorFile, KxTest::arbitrary2dFile,
                                          KxTest::fakeTrackingFile};

TrackerSettings fakeTracker() {
    TrackerSettings tracker;
    tracker.environmentCode = KxTest::ceilingCode();
    return tracker;
}

void scriptStageTwo() {
    Kestrovanix::Zyl::Tracking::State state{};
    state.pose.position = {0.5f, 1.5f, -0.25f};
    state.pose.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    state.velocity = {0.1f, 0.0f, 0.0f};
    state.stability = {2, 0.5f};
    KxTest::fakeTracking() = KxTest::FakeTracking{};
    KxTest::fakeTracking().extrapolated = state;
    KxTest::fakeTracking().current = state;
}

ServerSettings genlock() {
    ServerSettings server;
    server.sendDataOnGenlockSignal = true;
    return server;
}

namespace Encoders = Kestrovanix::LensEncoderWrapper;

// What else the box does at its busiest: three lens encoders bound, the iris one unplugged and
// plugged again every 10 ms with an open that takes 50 ms while the finder passes every 10 ms; a
// kept recording of 100,000 samples; a tracking restart every second.
class BusyBox {
    // First: the encoder manager passes over it until the manager goes.
    Encoders::Testing::EncoderBench _bench;

public:
    BusyBox()
        : encoders(std::make_shared<EncoderManager>(KxTest::recordingLogger(std::make_shared<KxTest::LogRecorder>()),
                                                    _bench.managerSeams(10ms))) {
        _bench.plug("Focus", "1")->single = 1200;
        _bench.plug("Zoom", "2")->single = 340;
        _iris = _bench.plug("Iris", "3");
        _iris->single = 56;
        _iris->startTime = 50ms;
        roles.focusEncoder = "Focus (S/N: 1)";
        roles.zoomEncoder = "Zoom (S/N: 2)";
        roles.irisEncoder = "Iris (S/N: 3)";
    }
    ~BusyBox() { stop(); }

    // Once the box's parts run: the recording, then the replugs and the restarts.
    bool start(Box& box) {
        const auto deadline = Clock::now() + 10s;
        while (!allBound() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!allBound()) return false;
        Kestrovanix::TrackingDataRecorder& recorder = box.recorder();
        recorder.startRecording();
        Kestrovanix::Zyl::Tracking::State sample{};
        sample.stability = {2, 0.5f};
        for (int n = 0; n < 100000; ++n) {
            sample.velocity = {0.001f * float(n % 500), 0.0f, 0.0f};
            recorder.onSendTrackingData(sample, Clock::now(), std::nullopt);
        }
        recorder.stopRecording();
        _replugs = std::thread([this] { replug(); });
        _restarts = std::thread([this] { restart(); });
        return true;
    }
    void stop() {
        {
            const std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        if (_replugs.joinable()) _replugs.join();
        if (_restarts.joinable()) _restarts.join();
    }
    int restarts() const { return _restartCount; }

    EncoderSettings roles;
    std::shared_ptr<EncoderManager> encoders;

private:
    bool allBound() {
        std::optional<int> focus, zoom, iris;
        encoders->getEncodersStates(focus, zoom, iris);
        return focus && zoom && iris;
    }
    // False once stopping.
    bool pause(std::chrono::milliseconds time) {
        std::unique_lock lock(_mutex);
        return !_wake.wait_for(lock, time, [this] { return _stopping; });
    }
    void replug() {
        for (bool plugged = true; pause(10ms); plugged = !plugged) {
            if (plugged) {
                _bench.unplug("Iris", "3");
                _iris->running = false;
            } else {
                _iris->running = true;
                _bench.plug("Iris", "3");
            }
        }
    }
    void restart() {
        while (pause(1s)) {
            KxTest::fakeTracking().finishStartedTasks();
            ++_restartCount;
        }
    }

    std::shared_ptr<Encoders::Testing::EncoderScript> _iris;
    std::mutex _mutex;  // guards _stopping
    std::condition_variable _wake;
    bool _stopping = false;
    std::atomic<int> _restartCount{0};
    std::thread _replugs;
    std::thread _restarts;
};

// Edges until the provider's task sends.
bool awaitPackets(Box& box) {
    for (int i = 0; i < 2000; ++i) {
        box.edge();
        if (box.receiver.receive(5ms)) {
            box.receiver.drain();
            return true;
        }
    }
    return false;
}

void reportPercentiles(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = us.back();
}

// One edge at a time, each waited for, the next one after the argument's pause in microseconds
// (0: back to back, the alert thread still awake): the edge's time against the datagram's kernel
// receive time. With restarts, a tick that starts a task sends nothing: such an edge is counted
// after a quarter of a second, well within the restart period.
void edgeToPacket(benchmark::State& state, Box& box, bool restarts = false) {
    const std::chrono::microseconds pause(state.range(0));
    std::vector<double> latencies;
    latencies.reserve(state.max_iterations);
    int withoutPacket = 0;
    for (auto _ : state) {
        const std::int64_t edge = box.edge();
        const std::optional<std::int64_t> received = box.receiver.receive(restarts ? 250ms : 1000ms);
        if (!received && !restarts) {
            state.SkipWithError("no packet for an edge");
            break;
        }
        const double us = received ? double(*received - edge) / 1e3 : 0.0;
        if (received) {
            latencies.push_back(us);
        } else {
            ++withoutPacket;
        }
        state.SetIterationTime(us / 1e6);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    if (restarts) state.counters["edges_without_packet"] = withoutPacket;
    reportPercentiles(state, std::move(latencies));
}

void BM_EdgeToPacketFakeTracking(benchmark::State& state) {
    scriptStageTwo();
    KxTest::SimLink sim;
    Box box(fakeLibraries, fakeTracker(), genlock());
    if (!awaitPackets(box)) return state.SkipWithError("the provider never sent");
    edgeToPacket(state, box);
}
BENCHMARK(BM_EdgeToPacketFakeTracking)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);

// Measures a box over the fake tracking library at its busiest (BusyBox).
template <class Measure>
void whileBusy(benchmark::State& state, Measure measure) {
    scriptStageTwo();
    KxTest::SimLink sim;
    BusyBox busy;
    Box box(fakeLibraries, fakeTracker(), genlock(), busy.encoders, busy.roles);
    if (!awaitPackets(box)) return state.SkipWithError("the provider never sent");
    if (!busy.start(box)) return state.SkipWithError("the encoders were never bound");
    measure(box);
    busy.stop();
    state.counters["restarts"] = busy.restarts();
}

void BM_EdgeToPacketFakeTrackingBusy(benchmark::State& state) {
    whileBusy(state, [&](Box& box) { edgeToPacket(state, box, true); });
}
BENCHMARK(BM_EdgeToPacketFakeTrackingBusy)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);

// The tracking library on a still tracker in a pillars room, data streaming while edges arrive.
void BM_EdgeToPacketRealTracking(benchmark::State& state) {
    auto nodes = Sim::SimTracker::rootAndChild();
    nodes[0].tasks.push_back(Sim::trackingTaskId());
    nodes[0].properties.set("sys/GeometrySettings.b", Sim::makeZeroDistortionCalibrationRecord());
    KxTest::SimLink sim(nodes);
    const auto room = PillarsTest::randomRoom(16, 10.0f, 2.0f, 7);
    Sim::MarkerScene scene = OptimizerTest::pillarsScene(room);
    scene.maxViewAngle = 1.2;
    scene.minDistance = 1.5;
    scene.maxDistance = 4.5;
    const Sim::WalkingCircle trajectory(OptimizerTest::roomStill());
    // Real time: one 40-sample frame every 20 ms.
    Sim::TrackingRun::Options options;
    options.framePause = 20ms;
    Sim::TrackingRun run(sim.tracker, trajectory, scene, options);

    TrackerSettings tracker;
    tracker.environmentCode =
        "KestrovanixZylEnvironmentPillars~" + PillarsTest::layoutText(room, PillarsTest::Scheme::Kestrovanix());
    Box box({KxTest::deviceNetworkFile, KxTest::selectorFile, KxTest::pillarsFile,
             KxTest::outputFolder / "libKestrovanixZylTracking.so"},
            tracker, genlock());
    std::atomic<bool> done{false};
    // A frame at a time, over relaunches and a link that holds the tracker back.
    std::thread feed([&] {
        while (!done) run.runTo(run.stepsSent() + 40, 500ms);
    });
    const auto deadline = Clock::now() + 60s;
    while (box.status->getState() != AppState::Tracking6Dof && Clock::now() < deadline) {
        box.edge();
        box.receiver.receive(20ms);
    }
    box.receiver.drain();
    if (box.status->getState() != AppState::Tracking6Dof) {
        state.SkipWithError("the tracker never reached six degrees of freedom");
    } else {
        const std::int64_t before = run.stepsSent();
        edgeToPacket(state, box);
        // Whether the optimizer had data to work on meanwhile (0 also after a relaunch).
        state.counters["samples_fed"] = double(std::max<std::int64_t>(0, run.stepsSent() - before));
    }
    done = true;
    feed.join();
}
BENCHMARK(BM_EdgeToPacketRealTracking)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3000);

// This thread's context switches: voluntary ones (it waited) and involuntary ones (preempted).
std::pair<long, long> contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

// Ticks as the timer thread runs them, called here: provider, packet, send, status board,
// statistics, recorder. How long each takes; how often the ticking thread waited (a voluntary
// context switch) or was preempted meanwhile; the allocations per tick, those of the ticking
// thread and the whole process's.
void ticks(benchmark::State& state, Box& box) {
    for (int i = 0; i < 200; ++i) box.sender->gpioCallback();
    std::vector<double> durations;
    durations.reserve(state.max_iterations);
    const std::size_t before = KxTest::threadAllocationCount();
    const auto [waitsBefore, preemptionsBefore] = contextSwitches();
    KxTest::allocationCount = 0;
    KxTest::countingAllocations = true;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        box.sender->gpioCallback();
        durations.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    KxTest::countingAllocations = false;
    const auto [waits, preemptions] = contextSwitches();
    const double count = double(state.iterations());
    state.counters["allocs_per_tick"] = double(KxTest::threadAllocationCount() - before) / count;
    state.counters["process_allocs_per_tick"] = double(KxTest::allocationCount) / count;
    state.counters["waits"] = double(waits - waitsBefore);
    state.counters["preemptions"] = double(preemptions - preemptionsBefore);
    reportPercentiles(state, std::move(durations));
    if (box.failed()) state.SkipWithError("a tick failed");
}

void BM_Tick(benchmark::State& state) {
    scriptStageTwo();
    KxTest::SimLink sim;
    Box box(fakeLibraries, fakeTracker(), genlock());
    if (!awaitPackets(box)) return state.SkipWithError("the provider never sent");
    ticks(state, box);
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

// Over a few seconds, so that restarts fall among the ticks.
void BM_TickBusy(benchmark::State& state) {
    whileBusy(state, [&](Box& box) { ticks(state, box); });
}
BENCHMARK(BM_TickBusy)->Unit(benchmark::kMicrosecond)->MinTime(5.0);

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The timer at 100 Hz: packet intervals at the host against the period, and the process's CPU
// time per wall second while it runs (the timer thread yields instead of sleeping).
void BM_TimerJitter(benchmark::State& state) {
    scriptStageTwo();
    KxTest::SimLink sim;
    ServerSettings server;
    server.sendDataOnGenlockSignal = false;
    server.sendDataFrequency = 100.0f;
    Box box(fakeLibraries, fakeTracker(), server);
    std::optional<std::int64_t> last = box.receiver.receive(10s);
    if (!last) return state.SkipWithError("the timer never sent");
    std::vector<double> deviations;
    double intervalSum = 0;
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = Clock::now();
    for (auto _ : state) {
        const std::optional<std::int64_t> received = box.receiver.receive();
        if (!received) {
            state.SkipWithError("the timer stopped");
            break;
        }
        const double interval = double(*received - *last) / 1e3;
        last = received;
        intervalSum += interval;
        deviations.push_back(std::abs(interval - 10'000.0));
        state.SetIterationTime(interval / 1e6);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    state.counters["cpu_percent"] = 100 * (cpuSeconds() - cpuBefore) / wall;
    state.counters["mean_interval_us"] = intervalSum / double(deviations.size());
    reportPercentiles(state, std::move(deviations));
}
BENCHMARK(BM_TimerJitter)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

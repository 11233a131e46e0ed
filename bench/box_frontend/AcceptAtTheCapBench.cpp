// What the front end's serving thread spends on a connection accepted at the cap on connections,
// the choice of who gives way and the reset of the one that goes included: its own processor time,
// kernel work and all, with the 512 idle connections held by one address and by 512.
#include "frontend/BoundedHttpServer.h"

#include <benchmark/benchmark.h>
#include <kestrovanix/testsupport/RawConnection.h>

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kCap = 512;

// Its socket, for the reset that comes when it goes.
class Client : public KxTest::RawConnection {
public:
    using RawConnection::fd;
    using RawConnection::RawConnection;
};

std::chrono::nanoseconds cpuTime(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void BM_AcceptAtTheCap(benchmark::State& state) {
    const std::vector<std::string> addresses = KxTest::loopbackAddresses(static_cast<std::size_t>(state.range(0)));
    BoundedHttpServer::Limits limits;
    limits.connections = kCap;
    BoundedHttpServer server(limits);
    const int port = server.bindAndListen("127.0.0.1", 0);
    std::thread serving([&server] { server.serve(); });
    clockid_t servingClock{};
    ::pthread_getcpuclockid(serving.native_handle(), &servingClock);
    // Oldest first: the one nearest its head's deadline goes first, of one address or of many.
    std::deque<std::unique_ptr<Client>> open;
    std::size_t next = 0;
    const auto connect = [&] {
        open.push_back(std::make_unique<Client>(port, addresses[next++ % addresses.size()].c_str()));
    };
    while (open.size() < kCap) connect();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // All the serving thread spent since the last accept: the tail of its work on it, and its sweeps.
    auto since = cpuTime(servingClock);
    for (auto _ : state) {
        connect();
        pollfd reset{open.front()->fd(), POLLIN, 0};
        if (::poll(&reset, 1, 5000) != 1) state.SkipWithError("no connection made room");
        const auto now = cpuTime(servingClock);
        state.SetIterationTime(std::chrono::duration<double>(now - since).count());
        since = now;
        open.pop_front();
    }
    server.stop();
    serving.join();
}
BENCHMARK(BM_AcceptAtTheCap)->Arg(1)->Arg(512)->Iterations(4000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

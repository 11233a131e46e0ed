// What the front end's sweep costs for each connection it holds for its client, ten times a second:
// the kernel's count of what the socket holds unsent, whether the client took any of it, and
// whether the client reset the connection. A loopback connection whose client takes nothing.
#include "frontend/UnsentBytes.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A server-side socket with answers its client, which never reads, has left unsent.
class HeldConnection {
public:
    HeldConnection() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        const int small = 4096;
        ::setsockopt(_client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::connect(_client, reinterpret_cast<sockaddr*>(&address), size);
        _server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const std::string answer(256 * 1024, 'a');
        [[maybe_unused]] const ssize_t sent = ::send(_server, answer.data(), answer.size(), MSG_DONTWAIT);
    }
    ~HeldConnection() {
        ::close(_server);
        ::close(_client);
    }
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

    int server() const { return _server; }

private:
    int _client = ::socket(AF_INET, SOCK_STREAM, 0);
    int _server = -1;
};

void BM_FollowHeldConnection(benchmark::State& state) {
    const HeldConnection held;
    const std::size_t mark = UnsentBytes::mark(held.server());
    for (auto _ : state) {
        benchmark::DoNotOptimize(UnsentBytes::of(held.server()));
        benchmark::DoNotOptimize(UnsentBytes::takenSince(held.server(), mark));
        benchmark::DoNotOptimize(UnsentBytes::clientGone(held.server()));
    }
}
BENCHMARK(BM_FollowHeldConnection);

}  // namespace

BENCHMARK_MAIN();

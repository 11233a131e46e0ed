// The per-packet paths of the library: serializing a peer, and one datagram out and back in
// over loopback (the shape of a FreeD send and of a discovery receive).
#include <kestrovanix/sockets/Socket.h>
#include <kestrovanix/sockets/SocketAddress.h>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using namespace Kestrovanix::Networking;

void BM_SerializeEndPoint(benchmark::State& state) {
    const IPEndPoint endPoint(IPAddress::Loopback(), 40000);
    for (auto _ : state) {
        SocketAddress address = endPoint.Serialize();
        benchmark::DoNotOptimize(address);
    }
}
BENCHMARK(BM_SerializeEndPoint);

void BM_DatagramRoundTrip(benchmark::State& state) {
    Socket receiver(AddressFamily::InterNetwork, SocketType::Dgram, ProtocolType::Udp);
    receiver.Bind(IPEndPoint(IPAddress::Loopback(), 0));
    const IPEndPoint target = receiver.LocalEndPoint();
    Socket sender(AddressFamily::InterNetwork, SocketType::Dgram, ProtocolType::Udp);
    uint8_t packet[29] = {0xD1};
    uint8_t buffer[64];
    IPEndPoint from;
    for (auto _ : state) {
        sender.SendTo(packet, sizeof packet, SocketFlags::None, target);
        benchmark::DoNotOptimize(receiver.ReceiveFrom(buffer, sizeof buffer, SocketFlags::None, from));
    }
}
BENCHMARK(BM_DatagramRoundTrip);

}  // namespace

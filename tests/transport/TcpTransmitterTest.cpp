/*
 * Runs the TCP transmitter against a simulated tracker on loopback addresses. Bytes from the
 * tracker end up as blocks in the fake blender, and bytes queued in the blender end up in the
 * tracker's log. A failure travels through a callback that counts it and then runs the reset
 * action, which the blender counts in turn.
 */
#include "FakeBlender.h"
#include "LogRecorder.h"
#include "RecordingSniffer.h"
#include "UsbRig.h"

#include <kestrovanix/devicenetwork/transport/HostTcpTransmitter.h>
#include <kestrovanix/sim/SimTracker.h>
#include <kestrovanix/sim/TcpListener.h>
#include <kestrovanix/sim/Wire.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <string>

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::DeviceNetwork::Test;

namespace {

// If the call fails, the expectation is recorded and the result stays -1, which matches none of
// the values the tests ask for.
int intOption(int handle, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(handle, level, name, &value, &length), 0);
    return value;
}

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
public:
    // The socket is held for the life of the object, which keeps the port from being handed to
    // someone else.
    explicit ClosedPort(const std::string& address) : _socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local = Kestrovanix::Sim::loopbackAddress(address, 0);
        EXPECT_EQ(::bind(_socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        // Port 0 let the system choose, so the chosen number has to be read back from the socket.
        socklen_t length = sizeof local;
        ::getsockname(_socket.get(), reinterpret_cast<sockaddr*>(&local), &length);
        _port = ntohs(local.sin_port);
    }
    uint16_t port() const { return _port; }

private:
    Kestrovanix::Sim::Fd _socket;
    uint16_t _port = 0;
};

using KxTest::eventually;

class TcpTransmitterTest : public ::testing::Test {
protected:
    // Counts before running the action, so a test that has seen the reset also sees the failure.
    // The callback refers to the fixture and must not outlive it.
    Transmitter::FailureCallback countingCallback() {
        return [this](Transmitter::ResetAction action) {
            ++failures;
            action();
        };
    }

    std::string path() const { return "127.0.0.2:" + std::to_string(listener.port()); }

    LogRecorder log;
    FakeBlender blender;
    // Declared before the listener that is built on it, so the listener is destroyed first.
    Kestrovanix::Sim::SimTracker tracker{Kestrovanix::Sim::SimTracker::rootAndChild()};
    // On a port of the system's choice: other processes on the machine may hold the stream port.
    Kestrovanix::Sim::TcpListener listener{tracker, "127.0.0.2", 0};
    // Atomic because the callback runs on a thread of the transmitter while the test reads the
    // count.
    std::atomic<int> failures{0};
};

TEST_F(TcpTransmitterTest, ConnectsWithKeepAliveAndCarriesBothDirections) {
    // The test itself uses a port chosen by the system, so agreement on the default port is
    // checked here at compile time.
    static_assert(Interop::Constants::IpDefaultStreamPort == Kestrovanix::Sim::TrackerStreamPort);
    // Installed before the transmitter exists, because the connection is made in its constructor
    // and the connect event would be missed otherwise.
    SnifferScope sniffer;
    HostTcpTransmitter transmitter(blender, "127.0.0.2", listener.port());
    EXPECT_EQ(transmitter.getPath(), path());
    const int handle = transmitter.socket().Handle();
    EXPECT_EQ(intOption(handle, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_NODELAY), 1);
    // Together these drop a silent peer after about 7 s: 5 s of idling, then 2 unanswered probes 1
    // s apart.
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPCNT), 2);

    transmitter.start(countingCallback());
    // The tracker speaks first, so a block here shows that receiving works before anything is
    // sent.
    ASSERT_TRUE(blender.waitForBlocks(1));
    const Block bind = blender.blocks().front();
    EXPECT_EQ(bind.node, 0);
    EXPECT_EQ(bind.stream, 0);
    EXPECT_EQ(bind.payload.size(), 13u);

    // Requests of a feature the tracker does not know: a valid host stream that it ignores.
    constexpr size_t Requests = 1000;
    std::string outgoing;
    // Each request is three bytes, so the whole stream is 3000 bytes.
    for (size_t i = 0; i < Requests; ++i) outgoing += std::string{0, Kestrovanix::Sim::ServiceId::FeatureRequest, 1};
    blender.send(outgoing, transmitter);
    // Checks the kind as well as the stream, so other messages in the tracker's log do not count.
    const auto isRequest = [](const Kestrovanix::Sim::HostMessage& message) {
        return message.kind == Kestrovanix::Sim::HostMessage::Kind::Block &&
               message.stream == Kestrovanix::Sim::ServiceId::FeatureRequest;
    };
    EXPECT_TRUE(tracker.log().waitFor(
        [&](const auto& messages) { return Kestrovanix::Sim::countIf(messages, isRequest) == Requests; },
        std::chrono::seconds(5)));
    // The sniffer hears of a send once it has returned, a little after the tracker got the bytes.
    const auto sent = [&] {
        // Sums over events because the number of sends that carry the stream is not fixed.
        size_t total = 0;
        for (const auto& event : sniffer->events("transmit")) total += event.bytes.size();
        return total;
    };
    ASSERT_TRUE(eventually([&] { return sent() == outgoing.size(); }));
    // However the stream is split, no single send may exceed the transmitter's buffer.
    for (const auto& event : sniffer->events("transmit")) EXPECT_LE(event.bytes.size(), HostTcpTransmitter::BufferSize);
    EXPECT_EQ(transmitter.transmittedBytes(), outgoing.size());
    EXPECT_EQ(sniffer->events("connect").at(0).bytes, path());
    EXPECT_EQ(failures, 0);
}

TEST_F(TcpTransmitterTest, PeerCloseFailsTheLinkOnce) {
    // Held in an optional so that the test can destroy it before the final counts.
    std::optional<HostTcpTransmitter> transmitter(std::in_place, blender, "127.0.0.2", listener.port());
    transmitter->start(countingCallback());
    ASSERT_TRUE(blender.waitForBlocks(1));
    tracker.closeLink();
    // The read thread clears its flag first, then calls back, then the reset runs.
    ASSERT_TRUE(blender.waitForReset());
    EXPECT_FALSE(transmitter->isReadRunning());
    // Only the read side has ended; the write thread keeps running until the transmitter is
    // destroyed.
    EXPECT_TRUE(transmitter->isWriteRunning());
    EXPECT_EQ(log.count("Error Tcp read error. Code: 10057"), 1u);
    transmitter.reset();
    // Checked after destruction, so a second failure or reset caused by the teardown would show.
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(blender.resets(), 1);
}

TEST_F(TcpTransmitterTest, RefusedConnectionFailsTheConstructorWithNoThreadLeft) {
    const ClosedPort closed("127.0.0.3");
    // Taken with the fixture's tracker and listener in place, so their threads are part of the
    // baseline.
    const size_t baseline = threadCount();
    EXPECT_EQ(KxTest::thrownText<std::runtime_error>([&] { HostTcpTransmitter(blender, "127.0.0.3", closed.port()); }),
              "Can't init UsbTransmitter");
    // The exception text is general; the address and port are found only in the log.
    EXPECT_EQ(log.count("Connect tcp Transmitter failed. Path = 127.0.0.3:" + std::to_string(closed.port())), 1u);
    EXPECT_EQ(threadCount(), baseline);
}

}  // namespace

/*
 * Puts the simulated tracker behind real loopback sockets and checks what the transports add to
 * it: accepting a host, cutting writes, closing, and announcing the tracker over UDP. The TCP
 * tests run the same small host over a socket and follow the link through LinkUp and LinkDown in
 * the tracker's log. The last test needs no USB device, as it compares the descriptor and string
 * blobs byte by byte.
 */
#include "MiniHost.h"

#include "kestrovanix/sim/FunctionFsTransport.h"
#include "kestrovanix/sim/TcpListener.h"
#include "kestrovanix/sim/UdpAnnouncer.h"
#include "kestrovanix/testsupport/Eventually.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

namespace Kestrovanix::Sim {
namespace {

using namespace std::chrono_literals;
using Test::MiniHost;
using Test::TcpEnd;

size_t countKind(SimTracker& tracker, HostMessage::Kind kind) {
    return countIf(tracker.log().snapshot(), [&](const HostMessage& m) { return m.kind == kind; });
}

TEST(TransportTest, TcpListenerServesOneHostAfterAnother) {
    SimTracker tracker(SimTracker::rootAndChild());
    // Port 0 lets the system pick a free port, which the host then asks the listener for.
    TcpListener listener(tracker, "127.0.0.2", 0);
    ASSERT_NE(listener.port(), 0);
    for (int round = 0; round < 2; ++round) {
        // The connection lives for one round. It closes at the end of the loop body, and the
        // listener has to accept the next host on the same tracker.
        TcpEnd end("127.0.0.2", listener.port());
        MiniHost host(end);
        // Waiting for the child is enough, because it binds only after the root has listed its
        // tasks.
        ASSERT_TRUE(host.waitComplete(1)) << round;
        ASSERT_EQ(host.launch(1, propertyTaskId()), TaskStatus::Run);
        EXPECT_EQ(host.readProperty(1, "usr/Camera/Exposure"), textBytes("150"));
    }
    // The second close is noticed some time after the socket is gone, so it is awaited. By then
    // both LinkUp messages are in the log and can be counted.
    ASSERT_TRUE(tracker.waitFor(
        [](const auto& log) {
            return countIf(log, [](const HostMessage& m) { return m.kind == HostMessage::Kind::LinkDown; }) == 2;
        },
        KxTest::waitLimit));
    EXPECT_EQ(countKind(tracker, HostMessage::Kind::LinkUp), 2u);
}

TEST(TransportTest, TcpWritesCanBeCutIntoSingleBytes) {
    SimTracker tracker({NodeConfig{}});
    // One byte per write with a pause between writes, so the host must put each block of the
    // handshake together from pieces.
    tracker.setWriteChunking(1, 200us);
    TcpListener listener(tracker, "127.0.0.3", 0);
    TcpEnd end("127.0.0.3", listener.port());
    MiniHost host(end);
    ASSERT_TRUE(host.waitComplete(0));
    tracker.closeLink();
    ASSERT_TRUE(tracker.waitFor(
        [](const auto& log) {
            return countIf(log, [](const HostMessage& m) { return m.kind == HostMessage::Kind::LinkDown; }) == 1;
        },
        KxTest::waitLimit));
    // An empty read alone could be a timeout; peerClosed() tells that the tracker's side ended the
    // connection.
    EXPECT_FALSE(end.read(1s).has_value());
    EXPECT_TRUE(end.peerClosed());
}

TEST(TransportTest, OnlyLoopbackAddresses) {
    SimTracker tracker({NodeConfig{}});
    EXPECT_THROW(TcpListener(tracker, "10.0.0.1", 0), std::invalid_argument);
    // A name is refused too, even one that usually resolves to loopback.
    EXPECT_THROW(TcpListener(tracker, "localhost", 0), std::invalid_argument);
    EXPECT_THROW(UdpAnnouncer("192.168.1.2", 1), std::invalid_argument);
}

TEST(TransportTest, AnnouncementComesFromTheTrackersAddress) {
    Fd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Bound to port 0; getsockname then fills in the real port, which the announcer sends to.
    sockaddr_in sa = loopbackAddress("127.0.0.1", 0);
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&sa), &len);

    UdpAnnouncer announcer("127.0.0.5", ntohs(sa.sin_port), 50ms);
    // Two rounds show that the announcement is repeated and not sent once.
    for (int i = 0; i < 2; ++i) {
        pollfd p{receiver.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        char buffer[64];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(receiver.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // The length comes from recvfrom, as the datagram carries no terminator.
        EXPECT_EQ(std::string_view(buffer, static_cast<size_t>(n)), "Interface=Kdn");
        EXPECT_EQ(addressText(from), "127.0.0.5");
    }
}

TEST(TransportTest, FunctionFsDescriptorsDeclareTheTrackerInterface) {
    FunctionFsOptions options;
    options.virtualAddresses = true;
    const Bytes blob = FunctionFsTransport::descriptors(options);
    // magic 3, length, flags full + high speed + virtual addresses, 4 descriptors per speed
    EXPECT_EQ(hex(ByteView(blob).first(20)), "03 00 00 00 50 00 00 00 13 00 00 00 04 00 00 00 04 00 00 00");
    // Each speed has a 9-byte interface descriptor and three 7-byte endpoints, 30 bytes. With the
    // 20-byte head that is 80, the 50 hex in the length field.
    ASSERT_EQ(blob.size(), 20u + 2 * 30);
    // high-speed set: interface with 3 endpoints, then IN 0x81, OUT 0x01, OUT 0x02 of 512 bytes
    EXPECT_EQ(hex(ByteView(blob).subspan(20 + 30)),
              "09 04 00 00 03 FF 00 00 01 07 05 81 02 00 02 00 07 05 01 02 00 02 00 07 05 02 02 00 02 00");

    options.clockEndpoint = false;
    options.virtualAddresses = false;
    const Bytes noClock = FunctionFsTransport::descriptors(options);
    EXPECT_EQ(noClock.size(), 20u + 2 * (9 + 2 * 7));
    // Without virtual addresses the flags lose 10 hex: 13 becomes 03.
    EXPECT_EQ(noClock[8], 0x03);

    const Bytes strings = FunctionFsTransport::strings(options);
    // The length field at offset 4 must cover the whole blob, which ends in a string terminator.
    EXPECT_EQ(getU32(strings, 4), strings.size());
    EXPECT_EQ(strings.back(), 0);
}

}  // namespace
}  // namespace Kestrovanix::Sim

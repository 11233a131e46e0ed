#include "MiniHost.h"

#include "kestrovanix/sim/TcpListener.h"
#include "kestrovanix/sim/UdpAnnouncer.h"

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
    TcpListener listener(tracker, "127.0.0.2", 0);
    ASSERT_NE(listener.port(), 0);
    for (int round = 0; round < 2; ++round) {
        TcpEnd end("127.0.0.2", listener.port());
        MiniHost host(end);
        ASSERT_TRUE(host.waitComplete(1)) << round;
        ASSERT_EQ(host.launch(1, propertyTaskId()), TaskStatus::Run);
        EXPECT_EQ(host.readProperty(1, "usr/Camera/Exposure"), textBytes("150"));
    }
    ASSERT_TRUE(tracker.waitFor([](const auto& log) {
        return countIf(log, [](const HostMessage& m) { return m.kind == HostMessage::Kind::LinkDown; }) == 2;
    }, 2s));
    EXPECT_EQ(countKind(tracker, HostMessage::Kind::LinkUp), 2u);
}

TEST(TransportTest, TcpWritesCanBeCutIntoSingleBytes) {
    SimTracker tracker({NodeConfig{}});
    tracker.setWriteChunking(1, 200us);
    TcpListener listener(tracker, "127.0.0.3", 0);
    TcpEnd end("127.0.0.3", listener.port());
    MiniHost host(end);
    ASSERT_TRUE(host.waitComplete(0));
    tracker.closeLink();
    ASSERT_TRUE(tracker.waitFor([](const auto& log) {
        return countIf(log, [](const HostMessage& m) { return m.kind == HostMessage::Kind::LinkDown; }) == 1;
    }, 2s));
    EXPECT_FALSE(end.read(1s).has_value());
    EXPECT_TRUE(end.peerClosed());
}

TEST(TransportTest, OnlyLoopbackAddresses) {
    SimTracker tracker({NodeConfig{}});
    EXPECT_THROW(TcpListener(tracker, "10.0.0.1", 0), std::invalid_argument);
    EXPECT_THROW(TcpListener(tracker, "localhost", 0), std::invalid_argument);
    EXPECT_THROW(UdpAnnouncer("192.168.1.2", 1), std::invalid_argument);
}

TEST(TransportTest, AnnouncementComesFromTheTrackersAddress) {
    Fd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopbackAddress("127.0.0.1", 0);
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&sa), &len);

    UdpAnnouncer announcer("127.0.0.5", ntohs(sa.sin_port), 50ms);
    for (int i = 0; i < 2; ++i) {
        pollfd p{receiver.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        char buffer[64];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(receiver.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        EXPECT_EQ(std::string_view(buffer, static_cast<size_t>(n)), "Interface=Kdn");
        EXPECT_EQ(addressText(from), "127.0.0.5");
    }
}

}  // namespace
}  // namespace Kestrovanix::Sim

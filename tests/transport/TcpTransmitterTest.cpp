#include "FakeBlender.h"
#include "LogRecorder.h"
#include "RecordingSniffer.h"
#include "UsbRig.h"

#include <kestrovanix/devicenetwork/transport/HostTcpTransmitter.h>
#include <kestrovanix/sim/SimTracker.h>
#include <kestrovanix/sim/TcpListener.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::DeviceNetwork::Test;

namespace {

int intOption(int handle, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(handle, level, name, &value, &length), 0);
    return value;
}

template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

class TcpTransmitterTest : public ::testing::Test {
protected:
    Transmitter::FailureCallback countingCallback() {
        return [this](Transmitter::ResetAction action) {
            ++failures;
            action();
        };
    }

    LogRecorder log;
    FakeBlender blender;
    Kestrovanix::Sim::SimTracker tracker{Kestrovanix::Sim::SimTracker::rootAndChild()};
    Kestrovanix::Sim::TcpListener listener{tracker, "127.0.0.2"};
    std::atomic<int> failures{0};
};

TEST_F(TcpTransmitterTest, ConnectsWithKeepAliveAndCarriesBothDirections) {
    SnifferScope sniffer;
    HostTcpTransmitter transmitter(blender, "127.0.0.2", Interop::Constants::IpDefaultStreamPort);
    EXPECT_EQ(transmitter.getPath(), "127.0.0.2:48052");
    const int handle = transmitter.socket().Handle();
    EXPECT_EQ(intOption(handle, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPCNT), 2);

    transmitter.start(countingCallback());
    ASSERT_TRUE(blender.waitForBlocks(1));
    const Block bind = blender.blocks().front();
    EXPECT_EQ(bind.node, 0);
    EXPECT_EQ(bind.stream, 0);
    EXPECT_EQ(bind.payload.size(), 13u);

    // Not a valid host stream: the tracker may drop the link after it, which is not checked here.
    const std::string outgoing(3000, '\x7f');
    blender.send(outgoing, transmitter);
    ASSERT_TRUE(eventually([&] { return transmitter.transmittedBytes() == outgoing.size(); }));
    size_t sent = 0;
    for (const auto& event : sniffer->events("transmit")) {
        EXPECT_LE(event.bytes.size(), HostTcpTransmitter::BufferSize);
        sent += event.bytes.size();
    }
    EXPECT_EQ(sent, outgoing.size());
    EXPECT_EQ(sniffer->events("connect").at(0).bytes, "127.0.0.2:48052");
}

TEST_F(TcpTransmitterTest, PeerCloseFailsTheLinkOnce) {
    HostTcpTransmitter transmitter(blender, "127.0.0.2", Interop::Constants::IpDefaultStreamPort);
    transmitter.start(countingCallback());
    ASSERT_TRUE(blender.waitForBlocks(1));
    tracker.closeLink();
    ASSERT_TRUE(eventually([&] { return !transmitter.isReadRunning(); }));
    EXPECT_EQ(log.count("Error Tcp read error. Code: 10057"), 1u);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(blender.resets(), 1);
    EXPECT_TRUE(transmitter.isWriteRunning());
}

TEST_F(TcpTransmitterTest, RefusedConnectionFailsTheConstructorWithNoThreadLeft) {
    const size_t baseline = threadCount();
    try {
        HostTcpTransmitter transmitter(blender, "127.0.0.3", Interop::Constants::IpDefaultStreamPort);
        ADD_FAILURE() << "connected";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Can't init UsbTransmitter");
    }
    EXPECT_EQ(log.count("Connect tcp Transmitter failed. Path = 127.0.0.3:48052"), 1u);
    EXPECT_EQ(threadCount(), baseline);
}

}  // namespace

// Failures the transports must survive: refused and unanswered connects, resets, signals and
// descriptor numbers past what select() can hold.
#include "LoopbackSupport.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace Kestrovanix::Networking::Test {
namespace {

// A refused peer also makes the connecting socket writable; only its pending error tells.
TEST(SocketConnect, RefusedConnectionFails) {
    auto port = refusingPort();
    auto socket = tcpSocket();
    EXPECT_FALSE(socket->Connect(port->LocalEndPoint(), 2000));
    EXPECT_FALSE(socket->Connected());
    EXPECT_FALSE(isNonBlocking(*socket));
}

TEST(SocketConnect, ConnectLeavesTheBlockingModeAsItWas) {
    auto listener = loopbackListener();
    for (bool blocking : {true, false}) {
        auto socket = tcpSocket();
        ASSERT_TRUE(socket->SetBlocking(blocking));
        EXPECT_TRUE(socket->Connect(listener->LocalEndPoint(), 2000));
        EXPECT_EQ(isNonBlocking(*socket), !blocking);
        EXPECT_EQ(socket->RemoteEndPoint().Port(), listener->LocalEndPoint().Port());
    }
}

// A listener whose accept queue is full drops further handshakes, so a connect to it can only
// run out of time.
TEST(SocketConnect, ExpiredTimeOutFailsAndTheSocketStillCloses) {
    auto listener = loopbackListener(0);
    std::vector<std::unique_ptr<Socket>> queued;
    bool timedOut = false;
    for (int attempt = 0; attempt < 8 && !timedOut; ++attempt) {
        auto socket = tcpSocket();
        if (!socket->Connect(listener->LocalEndPoint(), 200)) {
            timedOut = true;
            EXPECT_FALSE(socket->Connected());
            socket->Close();
            EXPECT_EQ(socket->Handle(), -1);
        }
        queued.push_back(std::move(socket));
    }
    EXPECT_TRUE(timedOut);
}

TEST(SocketConnect, ClosedSocketCannotConnect) {
    auto listener = loopbackListener();
    auto socket = tcpSocket();
    socket->Close();
    EXPECT_FALSE(socket->Connect(listener->LocalEndPoint(), 200));
}

// Without MSG_NOSIGNAL the default SIGPIPE action would end this test process.
TEST(SocketSend, ResetPeerGivesAnErrorNotASignal) {
    LoopbackConnection c = connectOverLoopback();
    c.server.reset();
    SocketError error = SocketError::Success;
    for (int attempt = 0; attempt < 500 && error != static_cast<SocketError>(EPIPE); ++attempt) {
        c.client->Send("x", 1, SocketFlags::None, error);
        if (error == SocketError::Success) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(error, static_cast<SocketError>(EPIPE));
    EXPECT_FALSE(c.client->Connected());
    EXPECT_NE(c.client->SendAll("abc", 3), SocketError::Success);
}

std::atomic<int> signalsSeen{0};

void countSignal(int) {
    signalsSeen.fetch_add(1);
}

// A handler installed without SA_RESTART makes a blocked recv() fail with EINTR; the socket
// must receive again rather than report the interruption.
TEST(SocketReceive, SignalDuringReceiveIsNotAFailure) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    signalsSeen = 0;

    LoopbackConnection c = connectOverLoopback();
    std::atomic<bool> done{false};
    char buffer[8] = {};
    int count = -1;
    SocketError error = SocketError::NotConnected;
    std::thread receiver([&] {
        count = c.server->Receive(buffer, 4, SocketFlags::None, error);
        done = true;
    });
    for (int round = 0; round < 20 && !done; ++round) {
        ::pthread_kill(receiver.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(c.client->SendAll("ping", 4), SocketError::Success);
    receiver.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(signalsSeen.load(), 0);
    EXPECT_EQ(error, SocketError::Success);
    EXPECT_EQ(count, 4);
    EXPECT_STREQ(buffer, "ping");
    EXPECT_TRUE(c.server->Connected());
}

// select() cannot hold descriptor 1024 or above; waiting must work for any number.
TEST(SocketWait, DescriptorsAbove1024) {
    constexpr int kHighHandle = 1100;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= kHighHandle) {
        GTEST_SKIP() << "the descriptor limit is too low to reach " << kHighHandle;
    }
    rlimit raised = saved;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur <= kHighHandle) {
        raised.rlim_cur = kHighHandle + 1;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    auto listener = loopbackListener();
    const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(plain, 0);
    const int high = ::fcntl(plain, F_DUPFD, kHighHandle);
    ::close(plain);
    ASSERT_GE(high, kHighHandle);
    {
        Socket client(high);
        ASSERT_TRUE(client.Connect(listener->LocalEndPoint(), 2000));
        auto server = listener->Accept();
        EXPECT_FALSE(client.Poll(1000, SelectMode::SelectRead));
        EXPECT_TRUE(client.Poll(0, SelectMode::SelectWrite));
        SocketError error;
        server->Send("x", 1, SocketFlags::None, error);
        EXPECT_TRUE(client.Poll(2000000, SelectMode::SelectRead));
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace Kestrovanix::Networking::Test

/*
 * Runs real sockets against each other over loopback, from construction through stream and
 * datagram transfer to polling, accepting and closing. Stream tests start from
 * connectOverLoopback(), whose client and server are the two ends of one connection; ports are
 * ephemeral, so tests do not compete for them. Errors reach the caller either as a SocketError,
 * returned or stored in an argument, or as an exception. Their numbers come from two sets, the
 * library's own (10057 for NotConnected) and the platform's errno values, and the tests pin down
 * which one arrives where.
 */
#include "LoopbackSupport.h"
// A private header of the sockets, beside their sources.
#include "SocketPrivate.h"

#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/SocketErrorException.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

namespace Kestrovanix::Networking::Test {
namespace {

// A handle of -1 and an empty private pointer count as the same mistake and give the same text.
// The cast to 9999 gets past the type system, so the refusal has to come at run time.
TEST(SocketConstruction, RefusesBadArguments) {
    EXPECT_EQ(thrownText<NetworkException>([&] { Socket(-1); }), "Socket handle invalid");
    EXPECT_EQ(thrownText<NetworkException>([&] { Socket(std::unique_ptr<SocketPrivate>()); }), "Socket handle invalid");
    EXPECT_EQ(thrownText<NetworkException>(
                  [&] { Socket(static_cast<AddressFamily>(9999), SocketType::Stream, ProtocolType::Tcp); }),
              "Failed to create socket");
    // The library's IPv6 number is not the platform's, and the system is IPv4 only.
    EXPECT_EQ(thrownText<NetworkException>(
                  [&] { Socket(AddressFamily::InterNetworkV6, SocketType::Stream, ProtocolType::Tcp); }),
              "Failed to create socket");
}

TEST(SocketConstruction, KnowsWhatItIs) {
    auto tcp = tcpSocket();
    EXPECT_EQ(tcp->GetAddressFamily(), AddressFamily::InterNetwork);
    EXPECT_EQ(tcp->GetSocketType(), SocketType::Stream);
    EXPECT_EQ(tcp->GetProtocolType(), ProtocolType::Tcp);
    EXPECT_EQ(tcp->Transport(), 2);
    EXPECT_EQ(udpSocket()->Transport(), 1);
    // Nothing is asked of the platform about a wrapped descriptor: its family reads as -1 although
    // it was opened with AF_INET, and its transport is 3 where TCP gives 2 and UDP 1.
    Socket wrapped(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(wrapped.Transport(), 3);
    EXPECT_EQ(static_cast<int>(wrapped.GetAddressFamily()), -1);
    EXPECT_FALSE(tcp->Connected());
}

TEST(SocketStream, MovesBytesBothWaysAndKnowsItsEnds) {
    LoopbackConnection c = connectOverLoopback();
    EXPECT_TRUE(c.client->Connected());
    EXPECT_TRUE(c.server->Connected());
    // Each end's remote port is the other end's local port. The accepted socket shares the
    // listener's port rather than getting one of its own.
    EXPECT_EQ(c.server->RemoteEndPoint().Port(), c.client->LocalEndPoint().Port());
    EXPECT_EQ(c.server->RemoteEndPoint().Address(), IPAddress::Loopback());
    EXPECT_EQ(c.client->RemoteEndPoint().Port(), c.listener->LocalEndPoint().Port());
    EXPECT_EQ(c.server->LocalEndPoint().Port(), c.listener->LocalEndPoint().Port());

    // More than the socket buffers hold, so both loops really go round.
    std::vector<uint8_t> sent(4 << 20);
    // The bytes count from 0 to 255 and start again, so lost, repeated or swapped stretches show
    // up in the comparison unless they are shifted by a multiple of 256.
    std::iota(sent.begin(), sent.end(), uint8_t{0});
    std::vector<uint8_t> received(sent.size());
    SocketError receiveResult = SocketError::NotConnected;
    // The receiver needs its own thread: SendAll blocks once the socket buffers are full, and on a
    // single thread nobody would drain them.
    std::thread receiver(
        [&] { receiveResult = c.server->ReceiveAll(received.data(), static_cast<int>(received.size())); });
    EXPECT_EQ(c.client->SendAll(sent.data(), static_cast<int>(sent.size())), SocketError::Success);
    // The thread writes receiveResult and received without a lock, so both may be read only after
    // the join.
    receiver.join();
    EXPECT_EQ(receiveResult, SocketError::Success);
    EXPECT_EQ(received, sent);

    SocketError error = SocketError::NotConnected;
    EXPECT_EQ(c.server->Send("pong", 4, SocketFlags::None, error), 4);
    EXPECT_EQ(error, SocketError::Success);
    // Available counts only what has already arrived, so the test waits for the data first.
    ASSERT_TRUE(c.client->Poll(2000000, SelectMode::SelectRead));
    EXPECT_EQ(c.client->Available(), 4u);
    // Zero-filled and longer than the reply, so the four received bytes are followed by a
    // terminator for the string comparison. Receive returns those four without waiting to fill all
    // eight.
    char answer[8] = {};
    EXPECT_EQ(c.client->Receive(answer, sizeof answer, SocketFlags::None, error), 4);
    EXPECT_EQ(error, SocketError::Success);
    EXPECT_STREQ(answer, "pong");
}

// For the platform a closed peer is a receive of 0 bytes and no error; the library turns it into
// NotConnected. That code is the library's 10057, not the errno value ENOTCONN.
TEST(SocketStream, PeerCloseGivesNoBytesAndNotConnected) {
    LoopbackConnection c = connectOverLoopback();
    c.server->Close();
    char buffer[16];
    // Starts as Success so that the test proves Receive stored the error.
    SocketError error = SocketError::Success;
    EXPECT_EQ(c.client->Receive(buffer, sizeof buffer, SocketFlags::None, error), 0);
    EXPECT_EQ(error, SocketError::NotConnected);
    EXPECT_EQ(static_cast<int>(error), 10057);
    EXPECT_EQ(c.client->ReceiveAll(buffer, sizeof buffer), SocketError::NotConnected);
}

// Zero and negative sizes both count as nothing to do. The size is judged before the connection:
// this socket is unconnected, which would otherwise give NotConnected.
TEST(SocketStream, TransfersOfNothingSucceedAtOnce) {
    auto socket = tcpSocket();
    char buffer[1];
    EXPECT_EQ(socket->ReceiveAll(buffer, 0), SocketError::Success);
    EXPECT_EQ(socket->SendAll(buffer, -3), SocketError::Success);
}

// A whole transfer that cannot start is no success.
TEST(SocketStream, WholeTransfersOnAnUnconnectedSocketFail) {
    auto socket = tcpSocket();
    char buffer[4] = {};
    EXPECT_EQ(socket->SendAll(buffer, 4), SocketError::NotConnected);
    EXPECT_EQ(socket->ReceiveAll(buffer, 4), SocketError::NotConnected);
}

TEST(SocketPoll, ReportsReadinessPerMode) {
    LoopbackConnection c = connectOverLoopback();
    // A time of 0 asks for the present state. Nothing was sent yet, so the client is not readable,
    // while its empty send buffer makes it writable.
    EXPECT_FALSE(c.client->Poll(0, SelectMode::SelectRead));
    EXPECT_TRUE(c.client->Poll(0, SelectMode::SelectWrite));
    EXPECT_FALSE(c.client->Poll(1000, SelectMode::SelectError));
    SocketError error;
    c.server->Send("x", 1, SocketFlags::None, error);
    EXPECT_TRUE(c.client->Poll(-1, SelectMode::SelectRead));
    // A listener is readable once a connection waits.
    auto waiting = tcpSocket();
    // The kernel completes the handshake by itself, so Connect succeeds before anyone calls
    // Accept. The first connection was already accepted, so it is this one that makes the listener
    // readable.
    ASSERT_TRUE(waiting->Connect(c.listener->LocalEndPoint(), 2000));
    EXPECT_TRUE(c.listener->Poll(2000000, SelectMode::SelectRead));

    c.client->Close();
    // Polling a closed socket throws instead of returning false, and the code is -1 rather than an
    // errno value.
    EXPECT_EQ(socketErrorCode([&] { c.client->Poll(0, SelectMode::SelectRead); }, "Error on socket select"), -1);
}

// After Close the handle is -1, and Close, Shutdown and Disconnect must then do nothing. On an
// open socket without a connection Shutdown does throw, as a later test shows.
TEST(SocketLifecycle, CloseIsHarmlessTwiceAndWithoutConnection) {
    auto socket = tcpSocket();
    socket->Close();
    EXPECT_EQ(socket->Handle(), -1);
    EXPECT_FALSE(socket->Connected());
    socket->Close();
    socket->Shutdown(SocketShutdown::Both);
    socket->Disconnect();
}

TEST(SocketLifecycle, DisconnectClosesAConnectedSocket) {
    LoopbackConnection c = connectOverLoopback();
    c.client->Disconnect();
    EXPECT_EQ(c.client->Handle(), -1);
    EXPECT_FALSE(c.client->Connected());

    // Disconnect closes only a connected socket; an idle one keeps its descriptor and stays open.
    auto idle = tcpSocket();
    const int handle = idle->Handle();
    idle->Disconnect();
    EXPECT_EQ(idle->Handle(), handle);
}

TEST(SocketLifecycle, ShutdownFailureCarriesTheErrorNumber) {
    // Open but never connected, so the call reaches the platform and its ENOTCONN comes back.
    auto socket = tcpSocket();
    EXPECT_EQ(socketErrorCode([&] { socket->Shutdown(SocketShutdown::Send); }, "Failed to shut down socket"), ENOTCONN);
}

TEST(SocketBindListen, FailuresReportTheErrorNumber) {
    // The port stays taken only while this socket lives, so it must outlast both attempts to bind.
    auto first = refusingPort();
    const IPEndPoint taken = first->LocalEndPoint();
    auto second = tcpSocket();
    SocketError error = SocketError::Success;
    // Bind comes in two forms: with a SocketError argument it returns false and stores the error,
    // without one it throws. The stored value is the raw errno number cast to SocketError, so it
    // need not match a named enumerator.
    EXPECT_FALSE(second->Bind(taken, error));
    EXPECT_EQ(static_cast<int>(error), EADDRINUSE);
    EXPECT_EQ(socketErrorCode([&] { second->Bind(taken); }, "Failed to bind socket"), EADDRINUSE);

    // A datagram socket cannot listen, which makes the platform refuse whatever the backlog.
    auto udp = udpSocket();
    EXPECT_FALSE(udp->Listen(1, error));
    EXPECT_EQ(static_cast<int>(error), EOPNOTSUPP);
    EXPECT_EQ(socketErrorCode([&] { udp->Listen(1); }, "Failed to listen socket"), EOPNOTSUPP);
}

TEST(SocketAccept, NeedsAListeningSocket) {
    // Bound but not listening: having an address is not enough for Accept.
    auto socket = refusingPort();
    EXPECT_EQ(thrownText<NetworkException>([&] { socket->Accept(); }), "Socket must listen before accept");
}

TEST(SocketAccept, FailedAcceptIsAnInvalidSocket) {
    auto listener = loopbackListener();
    // With no client waiting, a blocking listener would hang in Accept; in non-blocking mode the
    // call fails at once.
    ASSERT_TRUE(listener->SetBlocking(false));
    EXPECT_EQ(thrownText<NetworkException>([&] { listener->Accept(); }), "Invalid socket");
}

// Accepted sockets take the listener's blocking mode, the platform's blocking default included.
TEST(SocketAccept, AcceptedSocketKeepsTheListenersBlockingMode) {
    // On Linux accept() does not pass O_NONBLOCK on to the new descriptor, so the non-blocking
    // round passes only if the library carries the mode over.
    for (bool listenerBlocking : {true, false}) {
        auto listener = loopbackListener();
        ASSERT_TRUE(listener->SetBlocking(listenerBlocking));
        auto client = tcpSocket();
        ASSERT_TRUE(client->Connect(listener->LocalEndPoint(), 2000));
        // A non-blocking Accept fails when the queue is still empty, so the test waits for the
        // connection first.
        ASSERT_TRUE(listener->Poll(2000000, SelectMode::SelectRead));
        auto accepted = listener->Accept();
        EXPECT_EQ(isNonBlocking(*accepted), !listenerBlocking);
        EXPECT_TRUE(accepted->Connected());
        EXPECT_EQ(accepted->GetProtocolType(), ProtocolType::Tcp);
    }
}

TEST(SocketDatagram, SendToAndReceiveFromNameTheSender) {
    auto receiver = udpSocket();
    receiver->Bind(loopback());
    auto sender = udpSocket();
    // Binding the sender fixes its address and port before it sends, which gives the receiver's
    // answer something definite to be compared with.
    sender->Bind(loopback());
    EXPECT_EQ(sender->SendTo("Interface=Kdn", 13, SocketFlags::None, receiver->LocalEndPoint()), 13);
    char buffer[64];
    IPEndPoint from;
    EXPECT_EQ(receiver->ReceiveFrom(buffer, sizeof buffer, SocketFlags::None, from), 13);
    EXPECT_EQ(from.Address(), IPAddress::Loopback());
    EXPECT_EQ(from.Port(), sender->LocalEndPoint().Port());
    // The datagram carries no terminator, so the string is built from the 13 bytes received.
    EXPECT_EQ(std::string(buffer, 13), "Interface=Kdn");
}

TEST(SocketDatagram, EmptyDatagramAndFailuresRaise) {
    auto receiver = udpSocket();
    receiver->Bind(loopback());
    auto sender = udpSocket();
    char buffer[16] = {};
    // Sending an empty datagram succeeds with 0, but receiving it raises 10057, the number a
    // closed peer gives on a stream. Callers of ReceiveFrom therefore never see 0 for such a
    // datagram.
    EXPECT_EQ(sender->SendTo(buffer, 0, SocketFlags::None, receiver->LocalEndPoint()), 0);
    IPEndPoint from;
    EXPECT_EQ(socketErrorCode([&] { receiver->ReceiveFrom(buffer, sizeof buffer, SocketFlags::None, from); },
                              "Socket::Receive failed"),
              10057);

    EXPECT_EQ(
        thrownText<NetworkException>([&] { sender->SendTo(nullptr, 1, SocketFlags::None, receiver->LocalEndPoint()); }),
        "Invalid buffer");
    // A closed socket reports differently in each direction: SendTo gives the code -1, ReceiveFrom
    // the errno value EBADF. The receiver is closed last because the sends before it still ask for
    // its end point.
    sender->Close();
    EXPECT_EQ(socketErrorCode([&] { sender->SendTo(buffer, 1, SocketFlags::None, receiver->LocalEndPoint()); },
                              "Socket error"),
              -1);
    receiver->Close();
    EXPECT_EQ(socketErrorCode([&] { receiver->ReceiveFrom(buffer, sizeof buffer, SocketFlags::None, from); },
                              "Socket::Receive failed"),
              EBADF);
}

// The system's error rides beside the code, also where the code is -1 and says nothing.
TEST(SocketErrors, CarryTheSystemsError) {
    auto receiver = udpSocket();
    receiver->Bind(loopback());
    auto closed = udpSocket();
    closed->Close();
    auto withoutBroadcast = udpSocket();
    auto taken = refusingPort();
    auto second = tcpSocket();
    auto unconnected = tcpSocket();
    auto emptied = udpSocket();
    emptied->Bind(loopback());
    char byte = 0;
    // The empty datagram has to be queued before the table runs, or the blocking ReceiveFrom in
    // the last row would wait forever.
    ASSERT_EQ(receiver->SendTo(&byte, 0, SocketFlags::None, emptied->LocalEndPoint()), 0);
    IPEndPoint from;
    // The code is what ErrorCode() gives, systemError what SystemError() gives. They agree for
    // shutdown and bind, but SendTo reports -1 beside EBADF or EACCES. The statements capture the
    // sockets by reference and run only in the loop below.
    const struct {
        const char* message;
        std::function<void()> statement;
        int32_t code;
        int systemError;
    } cases[] = {
        {"Socket error", [&] { closed->SendTo(&byte, 1, SocketFlags::None, receiver->LocalEndPoint()); }, -1, EBADF},
        {"Socket error",
         [&] {
             // This is the broadcast address of the loopback network; a socket without the
             // broadcast option may not send there, hence EACCES.
             withoutBroadcast->SendTo(&byte, 1, SocketFlags::None, IPEndPoint(IPAddress::Parse("127.255.255.255"), 9));
         },
         -1, EACCES},
        {"Failed to shut down socket", [&] { unconnected->Shutdown(SocketShutdown::Send); }, ENOTCONN, ENOTCONN},
        {"Failed to bind socket", [&] { second->Bind(taken->LocalEndPoint()); }, EADDRINUSE, EADDRINUSE},
        // No call failed: the datagram was empty.
        {"Socket::Receive failed", [&] { emptied->ReceiveFrom(&byte, 1, SocketFlags::None, from); }, 10057, 0},
    };
    for (const auto& c : cases) {
        // Two rows share the text "Socket error", so the trace adds the errno value to tell them
        // apart.
        SCOPED_TRACE(testing::Message() << c.message << ", errno " << c.systemError);
        try {
            // socketErrorCode() hands back only the code, so the exception is caught here to reach
            // SystemError() too.
            c.statement();
            ADD_FAILURE() << "no SocketErrorException";
        } catch (const SocketErrorException& error) {
            EXPECT_STREQ(error.what(), c.message);
            EXPECT_EQ(error.ErrorCode(), c.code);
            EXPECT_EQ(error.SystemError(), c.systemError);
        }
    }
}

TEST(SocketArguments, RefusesNullAndNegativeBuffers) {
    LoopbackConnection c = connectOverLoopback();
    SocketError error;
    char buffer[4];
    EXPECT_EQ(thrownText<NetworkException>([&] { c.client->Send(nullptr, 1, SocketFlags::None, error); }),
              "Unable to send null buffer in socket");
    EXPECT_EQ(thrownText<NetworkException>([&] { c.client->Send(buffer, -1, SocketFlags::None, error); }),
              "Invalid buffer size");
    EXPECT_EQ(thrownText<NetworkException>([&] { c.client->Receive(buffer, -1, SocketFlags::None, error); }),
              "Invalid buffer size");
    // A refused argument is the caller's mistake and must not mark the connection as lost.
    EXPECT_TRUE(c.client->Connected());
}

TEST(SocketMulticast, OnlyIPv4GroupsAndFailuresAreReported) {
    // The remaining fourteen bytes are zero, which makes ff02::, an IPv6 multicast address. It is
    // thus refused for its family and not for failing to be a group.
    const uint8_t bytes[16] = {0xff, 0x02};
    auto socket = udpSocket();
    EXPECT_EQ(thrownText<NetworkException>([&] { socket->JoinMulticastGroup(IPAddress(bytes, 16)); }),
              "JoinMulticastGroup implemented only for AddressFamily::InterNetwork");
    // Not a group address: the platform refuses, and the caller hears of it.
    EXPECT_EQ(
        socketErrorCode([&] { socket->JoinMulticastGroup(IPAddress::Loopback()); }, "Failed to set socket option"),
        EINVAL);
}

}  // namespace
}  // namespace Kestrovanix::Networking::Test

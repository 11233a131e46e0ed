/*
 * Drives TcpClient and TcpListener over real loopback sockets and pins down their states: idle,
 * active, connected, closed, started and stopped. Tests that need a peer first take a listener,
 * read its port back and connect to that number, so no port is fixed in advance. Misuse is checked
 * by the exact exception text, which makes the order of the state and argument checks part of what
 * callers may rely on.
 */
#include "LoopbackSupport.h"

#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/TcpClient.h>
#include <kestrovanix/sockets/TcpListener.h>

#include <string>

namespace Kestrovanix::Networking::Test {
namespace {

const char* const kClosed = "Client closed, cannot reuse client!";

TEST(TcpClientLifecycle, ConnectOnceThenCloseForGood) {
    auto listener = loopbackListener();
    const uint32_t port = listener->LocalEndPoint().Port();
    TcpClient client;
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.Connected());
    // Nothing accepts here: the kernel completes the handshake for a listening socket, so Connect
    // succeeds while the connection waits in the backlog.
    ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
    EXPECT_TRUE(client.Active());
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.Client()->RemoteEndPoint().Port(), port);
    // A second Connect throws instead of returning false; false is the answer for a peer that
    // refuses.
    EXPECT_EQ(thrownText<NetworkException>([&] { client.Connect("127.0.0.1", port, 2000); }), "Already connected");

    EXPECT_TRUE(client.Close());
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(client.Client(), nullptr);
    EXPECT_FALSE(client.Close());
    EXPECT_EQ(thrownText<NetworkException>([&] { client.Connect("127.0.0.1", port, 2000); }), kClosed);
    EXPECT_EQ(thrownText<NetworkException>([&] { client.Connect(loopback(port), 2000); }), kClosed);
    // Options need the socket that Close released, so the complaint is the missing socket and not
    // kClosed.
    EXPECT_EQ(thrownText<NetworkException>([&] { client.NoDelay(true); }), "Client has no socket");
}

// The checks run in a fixed order: closed, null text, already connected, not a literal.
TEST(TcpClientLifecycle, ConnectChecksInOrder) {
    auto listener = loopbackListener();
    const uint32_t port = listener->LocalEndPoint().Port();

    TcpClient idle;
    EXPECT_EQ(thrownText<NetworkException>([&] { idle.Connect(nullptr, port, 100); }), "hostname is null");
    EXPECT_EQ(thrownText<NetworkException>([&] { idle.Connect("localhost", port, 100); }), kNoDns);
    // An IPv6 literal gets the same refusal as a host name.
    EXPECT_EQ(thrownText<NetworkException>([&] { idle.Connect("::1", port, 100); }), kNoDns);

    TcpClient active;
    ASSERT_TRUE(active.Connect("127.0.0.1", port, 2000));
    // Each failing call from here on breaks two rules at once, so the text shows which check comes
    // first.
    EXPECT_EQ(thrownText<NetworkException>([&] { active.Connect(nullptr, port, 100); }), "hostname is null");
    EXPECT_EQ(thrownText<NetworkException>([&] { active.Connect("localhost", port, 100); }), "Already connected");
    active.Close();
    EXPECT_EQ(thrownText<NetworkException>([&] { active.Connect(nullptr, port, 100); }), kClosed);
}

TEST(TcpClientLifecycle, RefusedConnectLeavesTheTextFormIdle) {
    // The returned object must live until the end of the test: it holds the port, so no other
    // program can start listening there.
    auto port = refusingPort();
    TcpClient byText;
    EXPECT_FALSE(byText.Connect("127.0.0.1", port->LocalEndPoint().Port(), 2000));
    EXPECT_FALSE(byText.Active());
    EXPECT_FALSE(byText.Connected());

    // The end-point form counts the attempt itself as activity.
    TcpClient byEndPoint;
    EXPECT_FALSE(byEndPoint.Connect(port->LocalEndPoint(), 2000));
    // Active() is therefore no proof of a connection; Connected() has to be asked as well.
    EXPECT_TRUE(byEndPoint.Active());
    EXPECT_FALSE(byEndPoint.Connected());
}

TEST(TcpClientConstruction, Forms) {
    EXPECT_EQ(thrownText<NetworkException>([&] { TcpClient(static_cast<AddressFamily>(5)); }), "Invalid family");
    EXPECT_EQ(thrownText<NetworkException>([&] { TcpClient(nullptr, 1); }), "hostname is null");
    EXPECT_EQ(thrownText<NetworkException>([&] { TcpClient("localhost", 1); }), kNoDns);

    // Naming a family creates the socket at once but does not make the client active.
    TcpClient withFamily(AddressFamily::InterNetwork);
    ASSERT_NE(withFamily.Client(), nullptr);
    EXPECT_FALSE(withFamily.Active());
    EXPECT_EQ(withFamily.Available(), 0u);

    TcpClient bound(loopback());
    EXPECT_EQ(bound.Client()->LocalEndPoint().Address(), IPAddress::Loopback());
    EXPECT_NE(bound.Client()->LocalEndPoint().Port(), 0u);

    auto listener = loopbackListener();
    TcpClient connected("127.0.0.1", listener->LocalEndPoint().Port());
    EXPECT_TRUE(connected.Active());
    EXPECT_TRUE(connected.Connected());

    TcpClient empty;
    EXPECT_EQ(empty.Available(), 0u);
    EXPECT_EQ(thrownText<NetworkException>([&] { empty.ReceiveTimeout(); }), "Client has no socket");
}

TEST(TcpClientOptions, ForwardToTheSocket) {
    TcpClient client(AddressFamily::InterNetwork);
    client.NoDelay(true);
    EXPECT_TRUE(client.NoDelay());
    client.ReceiveTimeout(1500);
    EXPECT_EQ(client.ReceiveTimeout(), 1500);
    client.SendTimeout(200);
    EXPECT_EQ(client.SendTimeout(), 200);
    client.ReceiveBufferSize(32768);
    // Linux doubles a requested buffer size for its own bookkeeping, so the getter is compared
    // with the socket's value and not with 32768.
    EXPECT_EQ(client.ReceiveBufferSize(), client.Client()->ReceiveBufferSize());
    client.SendBufferSize(32768);
    EXPECT_EQ(client.SendBufferSize(), client.Client()->SendBufferSize());
    EXPECT_EQ(thrownText<NetworkException>([&] { client.ExclusiveAddressUse(true); }),
              "Unknown socket option name! Cannot convert!");
}

TEST(TcpListenerLifecycle, StartTwiceStopAndStartAgainThenAccept) {
    // An ephemeral port, taken once and then named explicitly.
    uint32_t port = 0;
    {
        // The probe must be gone before the listener starts, or binding the same port would fail;
        // the inner scope closes it.
        TcpListener probe(IPAddress::Loopback(), 0);
        probe.Start();
        port = probe.LocalEndpoint().Port();
    }
    TcpListener listener(IPAddress::Loopback(), port);
    EXPECT_FALSE(listener.Active());
    EXPECT_EQ(listener.LocalEndpoint().Port(), port);
    EXPECT_TRUE(listener.Start());
    const int handle = listener.Server()->Handle();
    EXPECT_TRUE(listener.Start(5));
    // An unchanged handle shows that the second Start kept the running socket and did not bind
    // again.
    EXPECT_EQ(listener.Server()->Handle(), handle);
    EXPECT_TRUE(listener.Active());
    EXPECT_FALSE(listener.Pending());

    // Stopped before any connection: an accepted one would hold the port.
    listener.Stop();
    EXPECT_FALSE(listener.Active());
    // Unlike a closed TcpClient, a stopped listener still has a socket object, and it can be
    // started again below.
    ASSERT_NE(listener.Server(), nullptr);
    EXPECT_EQ(thrownText<NetworkException>([&] { listener.Pending(); }), "Can't check pending. Server stopped!");
    EXPECT_EQ(thrownText<NetworkException>([&] { listener.AcceptSocket(); }),
              "Can't accept socket! TCPListener is not running!");
    EXPECT_EQ(thrownText<NetworkException>([&] { listener.AcceptTcpClient(); }), "Socket must listen before accept");
    listener.Stop();

    EXPECT_TRUE(listener.Start());
    EXPECT_EQ(listener.LocalEndpoint().Port(), port);
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
    // Waits until a connection is queued, so that Pending is not asked too early and the accept
    // has one to take.
    ASSERT_TRUE(listener.Server()->Poll(2000000, SelectMode::SelectRead));
    EXPECT_TRUE(listener.Pending());
    std::unique_ptr<TcpClient> accepted = listener.AcceptTcpClient();
    EXPECT_TRUE(accepted->Active());
    EXPECT_TRUE(accepted->Connected());
    EXPECT_EQ(client.Client()->SendAll("hello", 5), SocketError::Success);
    // Five bytes arrive and the sixth stays zero, which ends the string for the comparison below.
    char buffer[6] = {};
    EXPECT_EQ(accepted->Client()->ReceiveAll(buffer, 5), SocketError::Success);
    EXPECT_STREQ(buffer, "hello");

    TcpClient again;
    EXPECT_TRUE(again.Connect(IPAddress::Loopback(), port, 2000));
    std::unique_ptr<Socket> socket = listener.AcceptSocket();
    EXPECT_TRUE(socket->Connected());
    // Matching the port to the second client proves that this accept returned the second
    // connection, not the first one again.
    EXPECT_EQ(socket->RemoteEndPoint().Port(), again.Client()->LocalEndPoint().Port());
}

TEST(TcpListenerLifecycle, PortZeroShowsTheChosenPortOnlyWhileActive) {
    TcpListener listener(loopback());
    EXPECT_EQ(listener.LocalEndpoint().Port(), 0u);
    listener.Start();
    EXPECT_NE(listener.LocalEndpoint().Port(), 0u);
    EXPECT_EQ(listener.LocalEndpoint().Address(), IPAddress::Loopback());
}

TEST(TcpListenerLifecycle, BindFailureRaises) {
    auto taken = refusingPort();
    TcpListener listener(taken->LocalEndPoint());
    // The refusing port is still bound by its holder, so Start fails in bind and carries the
    // errno; the listener stays inactive.
    EXPECT_EQ(socketErrorCode([&] { listener.Start(); }, "Failed to bind socket"), EADDRINUSE);
    EXPECT_FALSE(listener.Active());
}

TEST(TcpListenerOptions, ExclusiveAddressUse) {
    TcpListener listener(loopback());
    EXPECT_EQ(thrownText<NetworkException>([&] { listener.ExclusiveAddressUse(true); }),
              "Unknown socket option name! Cannot convert!");
    EXPECT_EQ(thrownText<NetworkException>([&] { listener.ExclusiveAddressUse(); }),
              "Unknown socket option name! Cannot convert!");
    listener.Start();
    // Once started, the running check comes before the option lookup, so the text differs from the
    // one above.
    EXPECT_EQ(thrownText<NetworkException>([&] { listener.ExclusiveAddressUse(true); }),
              "Can't set ExclusiveAddressUse. TCPListener must be stopped");
}

TEST(TcpListenerConstruction, AnyAddressForAPortAlone) {
    TcpListener listener(0u);
    EXPECT_EQ(listener.LocalEndpoint().Address(), IPAddress::Any());
    EXPECT_EQ(listener.Server()->GetProtocolType(), ProtocolType::Tcp);
}

}  // namespace
}  // namespace Kestrovanix::Networking::Test

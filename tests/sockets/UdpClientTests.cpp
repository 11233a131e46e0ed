/*
 * Drives UdpClient over loopback datagram sockets, where a client either is connected to one peer
 * or names a peer with each send. The tests follow both ways, check that operations meant for one
 * are refused in the other, and cover broadcast, closing, binding and options. Servers are bound
 * to a free port whose number is read back and used as the destination. Datagrams stay queued in
 * the receiving socket, so one thread can send first and receive afterwards.
 */
#include "LoopbackSupport.h"

#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/UdpClient.h>

#include <cerrno>
#include <string>

namespace Kestrovanix::Networking::Test {
namespace {

// The trailing space belongs to the expected text, since the comparison is exact.
const char* const kNotConnected = "Only allowed on connected socket ";

TEST(UdpClientUse, ConnectedClientSendsAndReceives) {
    UdpClient server(loopback());
    const IPEndPoint serverEnd = server.Client()->LocalEndPoint();
    UdpClient client;
    EXPECT_FALSE(client.Active());
    ASSERT_TRUE(client.Connect("127.0.0.1", serverEnd.Port(), 1000));
    EXPECT_TRUE(client.Active());

    // Starts as an error so that Success below proves Send wrote the result.
    SocketError error = SocketError::NotConnected;
    EXPECT_EQ(client.Send("Interface=Kdn", 13, error), 13);
    EXPECT_EQ(error, SocketError::Success);

    char buffer[32];
    IPEndPoint sender;
    EXPECT_EQ(server.Client()->ReceiveFrom(buffer, sizeof buffer, SocketFlags::None, sender), 13);
    EXPECT_EQ(sender.Port(), client.Client()->LocalEndPoint().Port());

    // ReceiveFrom reported the client's kernel-chosen port; connecting to it lets the server
    // answer without naming a peer.
    ASSERT_TRUE(server.Connect(sender, 1000));
    EXPECT_EQ(server.Send("ok", 2, error), 2);
    IPEndPoint from;
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, from), 2);
    EXPECT_EQ(from.Port(), serverEnd.Port());
    // The buffer may still hold the tail of the 13 bytes received before, so only the 2 returned
    // ones are compared.
    EXPECT_EQ(std::string(buffer, 2), "ok");

    // The address given is the very peer the client is connected to, and it is still refused.
    EXPECT_EQ(thrownText<NetworkException>([&] { client.Send("x", 1, serverEnd); }),
              "Sending packets to arbitrary host when connected is not allowed");
}

TEST(UdpClientUse, UnconnectedClientSendsToNamedPeers) {
    UdpClient server(loopback());
    const IPEndPoint serverEnd = server.Client()->LocalEndPoint();
    UdpClient client;
    EXPECT_EQ(client.Send("one", 3, serverEnd), 3);
    EXPECT_EQ(client.Send("two", 3, "127.0.0.1", serverEnd.Port()), 3);
    EXPECT_EQ(thrownText<NetworkException>([&] { client.Send("x", 1, "localhost", serverEnd.Port()); }), kNoDns);

    char buffer[8];
    IPEndPoint sender;
    // Datagrams keep their boundaries: two 3-byte messages are queued, yet one call returns 3
    // bytes and not 6.
    EXPECT_EQ(server.Client()->ReceiveFrom(buffer, sizeof buffer, SocketFlags::None, sender), 3);
    EXPECT_EQ(std::string(buffer, 3), "one");
    EXPECT_EQ(server.Client()->ReceiveFrom(buffer, sizeof buffer, SocketFlags::None, sender), 3);
    EXPECT_EQ(std::string(buffer, 3), "two");
}

TEST(UdpClientUse, ConnectedOnlyOperationsRefuseAnUnconnectedClient) {
    UdpClient client;
    char buffer[4];
    IPEndPoint sender;
    SocketError error;
    EXPECT_EQ(thrownText<NetworkException>([&] { client.Receive(buffer, sizeof buffer, sender); }), kNotConnected);
    EXPECT_EQ(thrownText<NetworkException>([&] { client.Send(buffer, 1, error); }), kNotConnected);
    EXPECT_EQ(thrownText<NetworkException>([&] { client.Connect("localhost", 9, 100); }), kNoDns);
    EXPECT_EQ(thrownText<NetworkException>([&] { UdpClient("localhost", 9); }), kNoDns);
}

// Connecting a datagram socket sends nothing, so the broadcast peer is safe to name here.
TEST(UdpClientBroadcast, TurnedOnOnceForTheBroadcastPeer) {
    UdpClient client;
    EXPECT_FALSE(client.EnableBroadcast());
    EXPECT_TRUE(client.Connect(loopback(9), 100));
    EXPECT_FALSE(client.EnableBroadcast());

    UdpClient broadcaster;
    ASSERT_TRUE(broadcaster.Connect(IPEndPoint(IPAddress::Broadcast(), 9), 100));
    EXPECT_TRUE(broadcaster.EnableBroadcast());
    broadcaster.EnableBroadcast(false);
    // A second broadcast Connect leaves the option off, so a caller's own choice made after the
    // first one holds.
    broadcaster.Connect(IPEndPoint(IPAddress::Broadcast(), 9), 100);
    EXPECT_FALSE(broadcaster.EnableBroadcast());
}

// The text form skips the broadcast check, so the platform refuses the peer; the client must
// say so rather than call itself connected.
TEST(UdpClientBroadcast, RefusedConnectIsNotSuccess) {
    UdpClient client;
    EXPECT_FALSE(client.Connect("255.255.255.255", 9, 100));
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.Client()->Connected());
}

TEST(UdpClientLifecycle, CloseShutsDownAndReleases) {
    UdpClient unconnected;
    // The shutdown fails because no peer was set, yet the socket is released before the error
    // reaches the caller, so Client() is null and a second Close passes quietly.
    EXPECT_EQ(socketErrorCode([&] { unconnected.Close(); }, "Failed to shut down socket"), ENOTCONN);
    EXPECT_EQ(unconnected.Client(), nullptr);
    unconnected.Close();
    EXPECT_EQ(unconnected.Available(), 0u);
    EXPECT_EQ(thrownText<NetworkException>([&] { unconnected.Ttl(); }), "Client has no socket");

    UdpClient connected;
    ASSERT_TRUE(connected.Connect(loopback(9), 100));
    connected.Close();
    EXPECT_EQ(connected.Client(), nullptr);
    EXPECT_TRUE(connected.Active());
    SocketError error;
    // Active() stays true after Close, so the call passes the connected check and fails on the
    // missing socket instead.
    EXPECT_EQ(thrownText<NetworkException>([&] { connected.Send("x", 1, error); }), "Client has no socket");

    // Destroying an unconnected client swallows the shutdown failure.
    EXPECT_NO_THROW({ UdpClient destroyed; });
}

TEST(UdpClientConstruction, BindsWhereAsked) {
    UdpClient anyPort(0u);
    EXPECT_EQ(anyPort.Client()->LocalEndPoint().Address(), IPAddress::Any());
    EXPECT_NE(anyPort.Client()->LocalEndPoint().Port(), 0u);
    EXPECT_EQ(anyPort.Client()->GetProtocolType(), ProtocolType::Udp);

    UdpClient withFamily(0u, AddressFamily::InterNetwork);
    EXPECT_EQ(withFamily.Client()->GetSocketType(), SocketType::Dgram);

    UdpClient taken(loopback());
    EXPECT_EQ(socketErrorCode([&] { UdpClient again(taken.Client()->LocalEndPoint()); }, "Failed to bind socket"),
              EADDRINUSE);
}

TEST(UdpClientOptions, ForwardToTheSocket) {
    UdpClient client;
    // Multicast loopback is on by default, so switching it off shows that the setter reached the
    // socket.
    client.MulticastLoopback(false);
    EXPECT_FALSE(client.MulticastLoopback());
    client.EnableBroadcast(true);
    EXPECT_TRUE(client.EnableBroadcast());
    EXPECT_EQ(thrownText<NetworkException>([&] { client.DontFragment(true); }),
              "Unknown socket option name! Cannot convert!");
    EXPECT_EQ(thrownText<NetworkException>([&] { client.Ttl(1); }), "Unknown socket option name! Cannot convert!");
    EXPECT_EQ(thrownText<NetworkException>([&] { client.ExclusiveAddressUse(); }),
              "Unknown socket option name! Cannot convert!");
    // Active is a plain settable flag here: this client never connected and still reports true.
    client.Active(true);
    EXPECT_TRUE(client.Active());
}

}  // namespace
}  // namespace Kestrovanix::Networking::Test

#pragma once

#include <kestrovanix/sockets/Socket.h>
#include <kestrovanix/sockets/SocketErrorException.h>

#include <kestrovanix/testsupport/Failure.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace Kestrovanix::Networking::Test {

using KxTest::thrownText;

inline constexpr const char* kNoDns = "hostname is invalid or requires DNS lookup, which is not supported yet";

inline bool isNonBlocking(const Socket& socket) {
    return (::fcntl(socket.Handle(), F_GETFL) & O_NONBLOCK) != 0;
}

inline IPEndPoint loopback(uint32_t port = 0) {
    return IPEndPoint(IPAddress::Loopback(), port);
}

inline std::unique_ptr<Socket> tcpSocket() {
    return std::make_unique<Socket>(AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Tcp);
}

inline std::unique_ptr<Socket> udpSocket() {
    return std::make_unique<Socket>(AddressFamily::InterNetwork, SocketType::Dgram, ProtocolType::Udp);
}

// A listener on an ephemeral loopback port.
inline std::unique_ptr<Socket> loopbackListener(int backlog = 4) {
    auto listener = tcpSocket();
    listener->Bind(loopback());
    listener->Listen(backlog);
    return listener;
}

// An ephemeral loopback port that is bound but not listening: connecting to it is refused,
// and no other test can take it while the socket lives.
inline std::unique_ptr<Socket> refusingPort() {
    auto socket = tcpSocket();
    socket->Bind(loopback());
    return socket;
}

struct LoopbackConnection {
    std::unique_ptr<Socket> listener;
    std::unique_ptr<Socket> client;
    std::unique_ptr<Socket> server;
};

inline LoopbackConnection connectOverLoopback() {
    LoopbackConnection connection;
    connection.listener = loopbackListener();
    connection.client = tcpSocket();
    if (!connection.client->Connect(connection.listener->LocalEndPoint(), 2000)) {
        throw std::runtime_error("loopback connect failed");
    }
    connection.server = connection.listener->Accept();
    return connection;
}

// The error number a SocketErrorException with `message` carries, or 0 when none is raised.
template <typename Statement>
int32_t socketErrorCode(Statement statement, const std::string& message) {
    try {
        statement();
    } catch (const SocketErrorException& error) {
        EXPECT_EQ(error.what(), message);
        return error.ErrorCode();
    }
    ADD_FAILURE() << "no SocketErrorException \"" << message << "\"";
    return 0;
}

}  // namespace Kestrovanix::Networking::Test

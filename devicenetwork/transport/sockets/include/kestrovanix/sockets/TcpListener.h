#pragma once

#include <kestrovanix/sockets/IPAddress.h>
#include <kestrovanix/sockets/IPEndPoint.h>
#include <kestrovanix/sockets/Socket.h>
#include <kestrovanix/sockets/TcpClient.h>

#include <cstdint>
#include <memory>

namespace Kestrovanix::Networking {

// Accepts TCP connections on one end point. Alternates between stopped and active through
// Start() and Stop(), and always owns a server socket.
class TcpListener {
public:
    explicit TcpListener(const IPEndPoint& endPoint);
    TcpListener(const IPAddress& address, uint32_t port);
    // Any IPv4 address.
    explicit TcpListener(uint32_t port);
    virtual ~TcpListener();

    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    bool Start(int backlog);
    // The backlog -1 reaches the platform as it is, which takes it as its own maximum.
    bool Start();
    void Stop();
    bool Pending();
    std::unique_ptr<Socket> AcceptSocket();
    std::unique_ptr<TcpClient> AcceptTcpClient();

    IPEndPoint LocalEndpoint() const;
    Socket* Server() const { return _serverSocket.get(); }
    bool Active() const { return _active; }
    bool ExclusiveAddressUse() const;
    void ExclusiveAddressUse(bool value);

private:
    static std::unique_ptr<Socket> createServerSocket(AddressFamily family);

    IPEndPoint _serverEndPoint;
    std::unique_ptr<Socket> _serverSocket;
    bool _active = false;
    bool _exclusiveAddressUse = false;
};

}  // namespace Kestrovanix::Networking

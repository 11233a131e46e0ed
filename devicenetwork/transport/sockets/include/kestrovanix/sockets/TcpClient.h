/*
 * Declares a TCP client that owns one Socket and offers connecting, closing and the socket's
 * options on it. The Connect overloads take the peer as text, as an end point or as address and
 * port, and report through a bool. Reads and writes have no method here: callers do them on the
 * socket lent out by Client().
 */
#pragma once

#include <kestrovanix/sockets/IPAddress.h>
#include <kestrovanix/sockets/IPEndPoint.h>
#include <kestrovanix/sockets/Socket.h>

#include <cstdint>
#include <memory>

namespace Kestrovanix::Networking {

// One outgoing TCP connection. Idle until a connect, active after one, closed for good after
// Close(). Text addresses must be IPv4 literals.
class TcpClient {
public:
    TcpClient();
    explicit TcpClient(AddressFamily family);
    explicit TcpClient(const IPEndPoint& localEndPoint);
    // Wraps an accepted socket.
    explicit TcpClient(std::unique_ptr<Socket> socket);
    TcpClient(const char* host, uint32_t port);
    virtual ~TcpClient();

    // With copying deleted there is no implicit move either, so pass a client on through a
    // pointer.
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool Connect(const char* host, uint32_t port, int timeoutMilliseconds);
    bool Connect(const IPEndPoint& endPoint, int timeoutMilliseconds);
    bool Connect(const IPAddress& address, uint32_t port, int timeoutMilliseconds);
    bool Close();

    // Borrowed: the pointer dangles once the client releases or replaces its socket.
    Socket* Client() const { return _socket.get(); }
    bool Active() const { return _active; }
    uint32_t Available() const;
    bool Connected() const;

    bool ExclusiveAddressUse() const;
    void ExclusiveAddressUse(bool value);
    int ReceiveBufferSize() const;
    void ReceiveBufferSize(int bytes);
    int SendBufferSize() const;
    void SendBufferSize(int bytes);
    int ReceiveTimeout() const;
    void ReceiveTimeout(int milliseconds);
    int SendTimeout() const;
    void SendTimeout(int milliseconds);
    bool NoDelay() const;
    void NoDelay(bool value);

private:
    void createSocket(AddressFamily family);

    std::unique_ptr<Socket> _socket;
    bool _active = false;
    // Kept apart from _active, since an idle client is not active either but may still connect.
    bool _closed = false;
    AddressFamily _family = AddressFamily::InterNetwork;
};

}  // namespace Kestrovanix::Networking

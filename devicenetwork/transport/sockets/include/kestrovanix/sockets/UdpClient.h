#pragma once

#include <kestrovanix/sockets/IPAddress.h>
#include <kestrovanix/sockets/IPEndPoint.h>
#include <kestrovanix/sockets/Socket.h>

#include <cstdint>
#include <memory>

namespace Kestrovanix::Networking {

// Datagrams over one UDP socket. Active once connected to a default peer; the socket lives
// until Close(). Sending to 255.255.255.255 turns the broadcast option on the first time.
class UdpClient {
public:
    UdpClient();
    explicit UdpClient(AddressFamily family);
    explicit UdpClient(const IPEndPoint& localEndPoint);
    // Bound to the any-address of the family and the port.
    explicit UdpClient(uint32_t port);
    UdpClient(uint32_t port, AddressFamily family);
    UdpClient(const char* host, uint32_t port);
    virtual ~UdpClient();

    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    bool Connect(const char* host, uint32_t port, int timeoutMilliseconds);
    bool Connect(const IPEndPoint& endPoint, int timeoutMilliseconds);
    bool Connect(const IPAddress& address, uint32_t port, int timeoutMilliseconds);

    // To the connected peer.
    int Send(const void* buffer, int length, SocketError& error);
    // To an explicit peer; refused once connected.
    int Send(const void* buffer, int length, const IPEndPoint& endPoint);
    int Send(const void* buffer, int length, const char* host, uint32_t port);
    int Receive(void* buffer, int size, IPEndPoint& sender);

    // Shuts both directions down (which fails for a socket that never connected) and
    // releases the socket either way.
    void Close();
    Socket* Client() const { return _socket.get(); }
    bool Active() const { return _active; }
    void Active(bool value) { _active = value; }
    uint32_t Available() const;

    int Ttl() const;
    void Ttl(uint8_t value);
    bool DontFragment() const;
    void DontFragment(bool value);
    bool MulticastLoopback() const;
    void MulticastLoopback(bool value);
    bool EnableBroadcast() const;
    void EnableBroadcast(bool value);
    bool ExclusiveAddressUse() const;
    void ExclusiveAddressUse(bool value);

private:
    void createSocket(AddressFamily family);
    void checkForBroadcast(const IPAddress& address);
    Socket& connectedSocket() const;

    AddressFamily _family = AddressFamily::InterNetwork;
    std::unique_ptr<Socket> _socket;
    bool _active = false;
    bool _broadcastEnabled = false;
};

}  // namespace Kestrovanix::Networking

#pragma once

#include <kestrovanix/sockets/IPAddress.h>
#include <kestrovanix/sockets/IPEndPoint.h>
#include <kestrovanix/sockets/SocketEnums.h>

#include <cstdint>
#include <memory>

namespace Kestrovanix::Networking {

class SocketPrivate;

// The library's socket: owns one platform implementation and forwards to it. Throwing
// operations raise NetworkException for misuse and SocketErrorException for failed platform
// calls; Receive, Send, the error-argument Bind and Listen, ReceiveAll, SendAll and Connect
// report through their result instead. Receives and sends restart after signals and never
// raise SIGPIPE. Time-outs are in milliseconds unless a name says otherwise.
class Socket {
public:
    Socket(AddressFamily family, SocketType type, ProtocolType protocol);
    // Takes ownership of an open handle.
    explicit Socket(int handle);
    explicit Socket(std::unique_ptr<SocketPrivate> implementation);
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Connect(const IPEndPoint& endPoint, int timeoutMilliseconds);
    bool Connect(const IPAddress& address, uint32_t port, int timeoutMilliseconds);
    bool Connected() const;
    void Shutdown(SocketShutdown how);
    void Disconnect();
    void Close();
    uint32_t Available() const;

    int Receive(void* buffer, int size, SocketFlags flags, SocketError& error);
    int ReceiveFrom(void* buffer, int size, SocketFlags flags, IPEndPoint& sender);
    SocketError ReceiveAll(void* buffer, int length, SocketFlags flags = SocketFlags::None);
    int Send(const void* buffer, int length, SocketFlags flags, SocketError& error);
    SocketError SendAll(const void* buffer, int length, SocketFlags flags = SocketFlags::None);
    int SendTo(const void* buffer, int length, SocketFlags flags, const IPEndPoint& endPoint);

    bool Bind(const IPEndPoint& endPoint, SocketError& error);
    bool Bind(const IPEndPoint& endPoint);
    bool Listen(int backlog, SocketError& error);
    bool Listen(int backlog);
    std::unique_ptr<Socket> Accept();
    bool SetBlocking(bool blocking);

    IPEndPoint LocalEndPoint() const;
    IPEndPoint RemoteEndPoint() const;
    int Handle() const;
    AddressFamily GetAddressFamily() const;
    SocketType GetSocketType() const;
    ProtocolType GetProtocolType() const;
    int Transport() const;
    // A negative time-out waits without limit.
    bool Poll(int microseconds, SelectMode mode);

    bool NoDelay() const;
    void NoDelay(bool value);
    int ReceiveBufferSize() const;
    void ReceiveBufferSize(int bytes);
    int SendBufferSize() const;
    void SendBufferSize(int bytes);
    bool EnableBroadcast() const;
    void EnableBroadcast(bool value);
    bool ExclusiveAddressUse() const;
    void ExclusiveAddressUse(bool value);
    int ReceiveTimeout() const;
    void ReceiveTimeout(int milliseconds);
    int SendTimeout() const;
    void SendTimeout(int milliseconds);
    bool DontFragment() const;
    void DontFragment(bool value);
    bool MulticastLoopback() const;
    void MulticastLoopback(bool value);
    int Ttl() const;
    void Ttl(uint8_t value);

    int GetOption(SocketOptionLevel level, SocketOptionName name, void* buffer, uint32_t& length) const;
    int SetOption(SocketOptionLevel level, SocketOptionName name, const void* value, uint32_t length);

    void JoinMulticastGroup(const IPAddress& address);

private:
    std::unique_ptr<SocketPrivate> _impl;
};

}  // namespace Kestrovanix::Networking

#pragma once

#include "SocketPrivateCommon.h"

#include <kestrovanix/sockets/IPEndPoint.h>
#include <kestrovanix/sockets/SocketEnums.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace Kestrovanix::Networking {

class IPAddress;
class SocketAddress;
class SocketPrivate;

// The BSD socket calls shared by every platform; the platform-specific parts (time values,
// blocking mode, connecting with a time-out, closing) are left to the derived class.
//
// One thread may receive while another sends and a third asks Connected(); the handle and the
// connected flag are atomic so that Close() from an owner also stays well defined while a
// receive is blocked. Everything else belongs to one thread at a time.
class SocketPrivateNativeBase : public SocketPrivateCommon {
public:
    ~SocketPrivateNativeBase() override = default;

    virtual int ReceiveTimeout() const = 0;
    virtual void ReceiveTimeout(int milliseconds) = 0;
    virtual int SendTimeout() const = 0;
    virtual void SendTimeout(int milliseconds) = 0;
    virtual bool SetBlocking(bool blocking) = 0;
    virtual int GetLastSocketError() const = 0;

    bool Connect(const IPEndPoint& endPoint, int timeoutMilliseconds);
    bool Connected() const { return _connected.load(); }
    void Shutdown(SocketShutdown how);
    void Disconnect();
    void Close();
    uint32_t Available() const;

    int Receive(void* buffer, int size, SocketFlags flags, SocketError& error);
    int ReceiveFrom(void* buffer, int size, SocketFlags flags, IPEndPoint& sender);
    SocketError ReceiveAll(void* buffer, int length, SocketFlags flags);
    int Send(const void* buffer, int length, SocketFlags flags, SocketError& error);
    SocketError SendAll(const void* buffer, int length, SocketFlags flags);
    int SendTo(const void* buffer, int length, SocketFlags flags, const IPEndPoint& endPoint);

    bool Bind(const IPEndPoint& endPoint, SocketError& error);
    bool Listen(int backlog, SocketError& error);
    std::unique_ptr<SocketPrivate> Accept();

    IPEndPoint LocalEndPoint() const;
    IPEndPoint RemoteEndPoint() const { return _remoteEndPoint; }
    int Handle() const { return _handle.load(); }
    AddressFamily GetAddressFamily() const { return _addressFamily; }
    SocketType GetSocketType() const { return _socketType; }
    ProtocolType GetProtocolType() const { return _protocolType; }
    int Transport() const;
    bool Poll(int microseconds, SelectMode mode) const;

    int GetOption(SocketOptionLevel level, SocketOptionName name, void* buffer, uint32_t& length) const;
    int SetOption(SocketOptionLevel level, SocketOptionName name, const void* value, uint32_t length);
    int GetIntOption(SocketOptionLevel level, SocketOptionName name) const;
    void SetIntOption(SocketOptionLevel level, SocketOptionName name, int value);
    // The option level of the IP layer of this socket's family.
    SocketOptionLevel IpLevel() const;

    void JoinMulticastGroup(const IPAddress& address);

protected:
    // What the blocking-mode byte records, and what accepted sockets inherit.
    static constexpr uint8_t kBlockingMode = 0;
    static constexpr uint8_t kNonBlockingMode = 1;

    SocketPrivateNativeBase(AddressFamily family, SocketType type, ProtocolType protocol);
    explicit SocketPrivateNativeBase(int handle);

    virtual std::unique_ptr<SocketPrivate> newSocket(int handle) const = 0;
    virtual bool connectLL(const SocketAddress& address, int timeoutMilliseconds) = 0;
    virtual int closeSocketLL(int handle) = 0;

    std::atomic<int> _handle{-1};
    AddressFamily _addressFamily;
    SocketType _socketType;
    IPEndPoint _localEndPoint;
    IPEndPoint _remoteEndPoint;
    uint8_t _blockingMode = kBlockingMode;
    std::atomic<bool> _connected{false};
    bool _listening = false;
    ProtocolType _protocolType;

private:
    [[noreturn]] void throwLastError(const char* message) const;
};

}  // namespace Kestrovanix::Networking

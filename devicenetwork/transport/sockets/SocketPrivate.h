#pragma once

#include "SocketPrivateNativeBase.h"

namespace Kestrovanix::Networking {

// The Linux socket: time-outs as seconds and microseconds, O_NONBLOCK through fcntl, and a
// connect that waits with poll() and then reads the socket's pending error.
class SocketPrivate final : public SocketPrivateNativeBase {
public:
    SocketPrivate(AddressFamily family, SocketType type, ProtocolType protocol);
    explicit SocketPrivate(int handle);
    ~SocketPrivate() override;

    int ReceiveTimeout() const override;
    void ReceiveTimeout(int milliseconds) override;
    int SendTimeout() const override;
    void SendTimeout(int milliseconds) override;
    bool SetBlocking(bool blocking) override;
    int GetLastSocketError() const override;

protected:
    std::unique_ptr<SocketPrivate> newSocket(int handle) const override;
    bool connectLL(const SocketAddress& address, int timeoutMilliseconds) override;
    int closeSocketLL(int handle) override;

private:
    int timeoutOption(SocketOptionName name) const;
    void timeoutOption(SocketOptionName name, int milliseconds);
};

}  // namespace Kestrovanix::Networking

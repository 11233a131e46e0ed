#pragma once

namespace Kestrovanix::Networking {

// Root of the socket implementations, so a facade can own any of them.
class SocketPrivateCommon {
public:
    virtual ~SocketPrivateCommon() = default;

protected:
    SocketPrivateCommon() = default;
    SocketPrivateCommon(const SocketPrivateCommon&) = delete;
    SocketPrivateCommon& operator=(const SocketPrivateCommon&) = delete;
};

}  // namespace Kestrovanix::Networking

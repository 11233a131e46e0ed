#pragma once

#include <cstdint>

// The numbers follow the managed-runtime socket interface this library mirrors; where they
// differ from the platform's they are translated through fixed tables.
namespace Kestrovanix::Networking {

enum class AddressFamily : int32_t {
    InterNetwork = 2,
    InterNetworkV6 = 23,
};

enum class SocketType : int32_t {
    Stream = 1,
    Dgram = 2,
};

enum class ProtocolType : int32_t {
    Tcp = 6,
    Udp = 17,
};

enum class SocketShutdown : int32_t {
    Receive = 0,
    Send = 1,
    Both = 2,
};

enum class SocketFlags : int32_t {
    None = 0,
};

enum class SelectMode : int32_t {
    SelectRead = 0,
    SelectWrite = 1,
    SelectError = 2,
};

enum class SocketOptionLevel : int32_t {
    IP = 0,
    Tcp = 6,
    Udp = 17,
    IPv6 = 41,
    Socket = 0xFFFF,
};

// Several names share a number; the level tells them apart.
enum class SocketOptionName : int32_t {
    ExclusiveAddressUse = -5,
    Debug = 1,
    NoDelay = 1,
    TcpKeepAliveTime = 3,
    IpTimeToLive = 4,
    ReuseAddress = 4,
    KeepAlive = 8,
    MulticastLoopback = 11,
    DontFragment = 14,
    TcpKeepAliveRetryCount = 16,
    TcpKeepAliveInterval = 17,
    Broadcast = 32,
    SendBuffer = 4097,
    ReceiveBuffer = 4098,
    SendTimeout = 4101,
    ReceiveTimeout = 4102,
};

// Result of the non-throwing operations: Success, NotConnected for a receive that got no
// data, otherwise the platform's error number of the failed call.
enum class SocketError : int32_t {
    Success = 0,
    NotConnected = 10057,
};

}  // namespace Kestrovanix::Networking

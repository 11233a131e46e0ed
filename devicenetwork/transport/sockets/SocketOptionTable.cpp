/*
 * Translates the library's option levels and names into the numbers that the platform's socket
 * option calls take. Levels go through a switch and names through a table searched by level and
 * name together; whatever has no counterpart raises NetworkException.
 */
#include "SocketOptionTable.h"

#include <kestrovanix/sockets/NetworkException.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

namespace Kestrovanix::Networking::detail {
namespace {

struct OptionEntry {
    SocketOptionLevel level;
    SocketOptionName name;
    int platformName;
};

// The element count is written out: a new row needs it raised or the code does not compile, while
// a count too high adds zero-filled rows.
constexpr std::array<OptionEntry, 13> kOptionTable{{
    {SocketOptionLevel::Tcp, SocketOptionName::NoDelay, TCP_NODELAY},
    {SocketOptionLevel::Tcp, SocketOptionName::TcpKeepAliveTime, TCP_KEEPIDLE},
    {SocketOptionLevel::Tcp, SocketOptionName::TcpKeepAliveRetryCount, TCP_KEEPCNT},
    {SocketOptionLevel::Tcp, SocketOptionName::TcpKeepAliveInterval, TCP_KEEPINTVL},
    {SocketOptionLevel::Socket, SocketOptionName::Debug, SO_DEBUG},
    {SocketOptionLevel::Socket, SocketOptionName::ReuseAddress, SO_REUSEADDR},
    {SocketOptionLevel::Socket, SocketOptionName::KeepAlive, SO_KEEPALIVE},
    {SocketOptionLevel::Socket, SocketOptionName::Broadcast, SO_BROADCAST},
    {SocketOptionLevel::Socket, SocketOptionName::SendBuffer, SO_SNDBUF},
    {SocketOptionLevel::Socket, SocketOptionName::ReceiveBuffer, SO_RCVBUF},
    {SocketOptionLevel::Socket, SocketOptionName::SendTimeout, SO_SNDTIMEO},
    {SocketOptionLevel::Socket, SocketOptionName::ReceiveTimeout, SO_RCVTIMEO},
    {SocketOptionLevel::IP, SocketOptionName::MulticastLoopback, IP_MULTICAST_LOOP},
}};

// Being noreturn, it lets platformOptionLevel end without a return value.
[[noreturn]] void unknownLevel() {
    throw NetworkException("Unknown socket level option! Cannot convert!");
}

}  // namespace

int platformOptionLevel(SocketOptionLevel level) {
    switch (level) {
        case SocketOptionLevel::IP:
        case SocketOptionLevel::Tcp:
        case SocketOptionLevel::Udp:
        case SocketOptionLevel::IPv6:
            // The cast requires these enumerators to have the platform's own protocol numbers as
            // their values; Socket is mapped by name instead.
            return static_cast<int>(level);
        case SocketOptionLevel::Socket:
            return SOL_SOCKET;
    }
    unknownLevel();
}

// Both parts must match: ReuseAddress is found at the Socket level, but at the Tcp level it raises
// the unknown-name error.
int platformOptionName(SocketOptionLevel level, SocketOptionName name) {
    if (level != SocketOptionLevel::IP && level != SocketOptionLevel::Tcp && level != SocketOptionLevel::Socket) {
        unknownLevel();
    }
    for (const OptionEntry& entry : kOptionTable) {
        if (entry.level == level && entry.name == name) {
            return entry.platformName;
        }
    }
    throw NetworkException("Unknown socket option name! Cannot convert!");
}

}  // namespace Kestrovanix::Networking::detail

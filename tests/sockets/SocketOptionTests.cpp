/*
 * Checks socket options from two sides: a value goes in through the library, and getsockopt() on
 * the same handle shows what the platform holds. That way a translation that is wrong in the same
 * manner for writing and reading still fails. Table-driven tests cover the raw SetOption and
 * GetOption calls, and the tests after them the typed accessors. Failures come in two kinds:
 * NetworkException when an option cannot be translated, and SocketErrorException with an errno
 * value when the platform call itself fails.
 */
#include "LoopbackSupport.h"

#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/SocketErrorException.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace Kestrovanix::Networking::Test {
namespace {

// Reads an int option straight from the platform, past the library's tables. A failed call is
// recorded but still returns 0, which some callers expect as a value, so the check on the call
// must stay.
int platformOption(const Socket& socket, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(socket.Handle(), level, name, &value, &length), 0) << level << "/" << name;
    return value;
}

// Time-outs are held as a timeval, which platformOption() cannot read into its int.
timeval platformTime(const Socket& socket, int name) {
    timeval value{};
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(socket.Handle(), SOL_SOCKET, name, &value, &length), 0);
    return value;
}

// Each library option written through SetOption and read back with the platform's own
// numbers, as the translation table gives them.
TEST(SocketOptionTranslation, ReachesThePlatformOption) {
    // Level and name are the library's numbers, the platform pair is what getsockopt() is asked
    // for, and readBack differs from value where the kernel changes it. For the send buffer, 32768
    // goes in as 0xFFFF/4097 and getsockopt(1, 7) must answer 65536.
    struct Case {
        int level;
        int name;
        int platformLevel;
        int platformName;
        int value;
        int readBack;
    };
    const Case cases[] = {
        {6, 1, 6, 1, 1, 1},                  // no delay
        {6, 3, 6, 4, 7, 7},                  // keep-alive time
        {6, 16, 6, 6, 3, 3},                 // keep-alive retry count
        {6, 17, 6, 5, 2, 2},                 // keep-alive interval
        {0xFFFF, 4, 1, 2, 1, 1},             // reuse address
        {0xFFFF, 8, 1, 9, 1, 1},             // keep alive
        {0xFFFF, 32, 1, 6, 1, 1},            // broadcast
        {0xFFFF, 4097, 1, 7, 32768, 65536},  // send buffer, doubled by Linux
        {0xFFFF, 4098, 1, 8, 32768, 65536},  // receive buffer, doubled by Linux
        {0, 11, 0, 34, 0, 0},                // multicast loopback (on by default)
    };
    for (const Case& c : cases) {
        // The level 6 rows need a TCP socket. Each row gets a new socket, so no value set by an
        // earlier row can satisfy a later one.
        auto socket = c.level == 0 ? udpSocket() : tcpSocket();
        const auto level = static_cast<SocketOptionLevel>(c.level);
        const auto name = static_cast<SocketOptionName>(c.name);
        const int32_t value = c.value;
        EXPECT_EQ(socket->SetOption(level, name, &value, sizeof value), 0);
        EXPECT_EQ(platformOption(*socket, c.platformLevel, c.platformName), c.readBack) << c.level << "/" << c.name;

        // No row reads back -1, so a GetOption that leaves the output untouched fails.
        int32_t read = -1;
        uint32_t length = sizeof read;
        socket->GetOption(level, name, &read, length);
        EXPECT_EQ(read, c.readBack) << c.level << "/" << c.name;
        EXPECT_EQ(length, sizeof read);
    }
}

// The message tells which half of the pair was refused. Names are looked up per level: 4
// translates under 0xFFFF but is unknown under 0, while under 17 the level is refused before the
// name matters.
TEST(SocketOptionTranslation, RefusesWhatTheTablesDoNotHold) {
    struct Case {
        int level;
        int name;
        const char* message;
    };
    const Case cases[] = {
        {0xFFFF, 2, "Unknown socket option name! Cannot convert!"},
        {6, 2, "Unknown socket option name! Cannot convert!"},
        {0, 4, "Unknown socket option name! Cannot convert!"},
        {0xFFFF, -5, "Unknown socket option name! Cannot convert!"},
        {17, 1, "Unknown socket level option! Cannot convert!"},
        {17, 4, "Unknown socket level option! Cannot convert!"},
        {41, 11, "Unknown socket level option! Cannot convert!"},
        {99, 1, "Unknown socket level option! Cannot convert!"},
    };
    // One socket serves all rows, since each call is expected to throw rather than change it.
    auto socket = tcpSocket();
    for (const Case& c : cases) {
        const auto level = static_cast<SocketOptionLevel>(c.level);
        const auto name = static_cast<SocketOptionName>(c.name);
        int32_t value = 1;
        uint32_t length = sizeof value;
        // Writing and reading must refuse a pair with the same text.
        EXPECT_EQ(thrownText<NetworkException>([&] { socket->SetOption(level, name, &value, sizeof value); }),
                  c.message);
        EXPECT_EQ(thrownText<NetworkException>([&] { socket->GetOption(level, name, &value, length); }), c.message);
    }
}

TEST(SocketTypedOptions, TimeOutsTravelAsTimeValues) {
    auto socket = tcpSocket();
    // 1500 ms splits into 1 whole second and 500 ms, stored as 500000 microseconds; the getter has
    // to join both parts to give 1500 again.
    socket->ReceiveTimeout(1500);
    const timeval receive = platformTime(*socket, SO_RCVTIMEO);
    EXPECT_EQ(receive.tv_sec, 1);
    EXPECT_EQ(receive.tv_usec, 500000);
    EXPECT_EQ(socket->ReceiveTimeout(), 1500);

    // Less than a second must end up in the microseconds alone, not be rounded to a whole second.
    socket->SendTimeout(500);
    const timeval send = platformTime(*socket, SO_SNDTIMEO);
    EXPECT_EQ(send.tv_sec, 0);
    EXPECT_EQ(send.tv_usec, 500000);
    EXPECT_EQ(socket->SendTimeout(), 500);
}

TEST(SocketTypedOptions, BooleansAndSizesReadBack) {
    auto tcp = tcpSocket();
    // True comes first because no-delay is off on a new TCP socket; false then has something to
    // undo.
    for (bool value : {true, false}) {
        tcp->NoDelay(value);
        EXPECT_EQ(tcp->NoDelay(), value);
        EXPECT_EQ(platformOption(*tcp, IPPROTO_TCP, 1) != 0, value);
    }
    // Linux doubles the requested size, so the getter is compared with the platform's answer and
    // not with 32768.
    tcp->ReceiveBufferSize(32768);
    EXPECT_EQ(tcp->ReceiveBufferSize(), platformOption(*tcp, SOL_SOCKET, SO_RCVBUF));
    tcp->SendBufferSize(32768);
    EXPECT_EQ(tcp->SendBufferSize(), platformOption(*tcp, SOL_SOCKET, SO_SNDBUF));

    // Broadcast starts off and multicast loopback starts on, so each setter is tried against the
    // default it has to change.
    auto udp = udpSocket();
    EXPECT_FALSE(udp->EnableBroadcast());
    udp->EnableBroadcast(true);
    EXPECT_TRUE(udp->EnableBroadcast());
    EXPECT_TRUE(udp->MulticastLoopback());
    udp->MulticastLoopback(false);
    EXPECT_FALSE(udp->MulticastLoopback());
    EXPECT_EQ(platformOption(*udp, IPPROTO_IP, 34), 0);
}

// These managed-runtime options have no entry in the tables: they fail the translation.
TEST(SocketTypedOptions, UntranslatableOptionsRaise) {
    const char* unknownName = "Unknown socket option name! Cannot convert!";
    auto socket = udpSocket();
    EXPECT_EQ(thrownText<NetworkException>([&] { socket->ExclusiveAddressUse(); }), unknownName);
    EXPECT_EQ(thrownText<NetworkException>([&] { socket->ExclusiveAddressUse(true); }), unknownName);
    // This socket knows its family, so an IP level is found and only the option name fails.
    EXPECT_EQ(thrownText<NetworkException>([&] { socket->Ttl(); }), unknownName);
    EXPECT_EQ(thrownText<NetworkException>([&] { socket->Ttl(64); }), unknownName);
    EXPECT_EQ(thrownText<NetworkException>([&] { socket->DontFragment(); }), unknownName);
    EXPECT_EQ(thrownText<NetworkException>([&] { socket->DontFragment(true); }), unknownName);

    // A socket built around a handle has no family to choose the IP level from.
    const int handle = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The Socket constructor throws on -1, so a failed socket() call has to stop the test here.
    ASSERT_GE(handle, 0);
    Socket wrapped(handle);
    // The same call works on a socket created with a family, so only the missing family makes it
    // fail.
    EXPECT_EQ(thrownText<NetworkException>([&] { wrapped.MulticastLoopback(); }), "Unsupported address family");
    EXPECT_EQ(thrownText<NetworkException>([&] { wrapped.Ttl(); }), "Unsupported address family");
    EXPECT_EQ(thrownText<NetworkException>([&] { wrapped.DontFragment(true); }), "Unsupported address family");
}

TEST(SocketTypedOptions, PlatformFailuresCarryTheErrorNumber) {
    auto socket = tcpSocket();
    socket->Close();
    // Close leaves the handle at -1, which the platform answers with EBADF. Setter and getter
    // differ in their text, and socketErrorCode() checks the text as well as the number.
    EXPECT_EQ(socketErrorCode([&] { socket->NoDelay(true); }, "Failed to set socket option"), EBADF);
    EXPECT_EQ(socketErrorCode([&] { socket->NoDelay(); }, "Failed to get socket option"), EBADF);
    EXPECT_EQ(socketErrorCode([&] { socket->ReceiveTimeout(); }, "Failed to get socket option"), EBADF);
}

}  // namespace
}  // namespace Kestrovanix::Networking::Test

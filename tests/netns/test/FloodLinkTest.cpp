// The flood behind its link: TCP both ways from every address of the flood, whole and in order, the
// box seeing each address; each direction held at least its time, its packets in the order they came;
// the rest of the box's loopback as it was; and no link, saying why, where no tun device may be opened.

#include "Sockets.h"
#include "kestrovanix/netns/FloodLink.h"
#include "kestrovanix/netns/OwnNetwork.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/tcp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using KxTest::FloodLink;
using Clock = std::chrono::steady_clock;

TEST(FloodLink, CarriesTcpBothWaysWholeAndInOrderFromEveryAddress) {
    if (!KxTest::inOwnNetwork()) return;
    const FloodLink link({.toBox = 10ms, .fromBox = 5ms, .flood = {{"127.2.0.1", 32}}});
    if (!link.unavailable().empty()) GTEST_SKIP() << link.unavailable();
    const KxTest::Listener box;
    const std::vector<std::string>& addresses = link.addresses();
    constexpr std::size_t kSize = 64 * 1024;
    const auto flooded = [](std::size_t i) { return KxTest::streamOf(static_cast<unsigned>(i), kSize); };
    const auto answered = [](std::size_t i) { return KxTest::streamOf(static_cast<unsigned>(1000 + i), kSize); };

    std::vector<std::string> received(addresses.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        threads.emplace_back([&, i] {
            const int client = link.connectFrom(addresses[i], box.port());
            ASSERT_GE(client, 0) << addresses[i];
            EXPECT_TRUE(KxTest::sendAll(client, flooded(i)));
            ::shutdown(client, SHUT_WR);
            received[i] = KxTest::receiveAll(client);
            ::close(client);
        });
    }
    // Each connection read whole, then answered with bytes of its address's own.
    std::mutex mutex;
    std::vector<std::string> peers;
    for (std::size_t n = 0; n < addresses.size(); ++n) {
        const auto [connection, peer] = box.accept();
        if (connection < 0) break;
        threads.emplace_back([&, connection, peer] {
            const std::string got = KxTest::receiveAll(connection);
            const auto i =
                static_cast<std::size_t>(std::find(addresses.begin(), addresses.end(), peer) - addresses.begin());
            if (i < addresses.size()) {
                EXPECT_TRUE(got == flooded(i)) << peer << ": " << got.size() << " bytes, not those it sent";
                EXPECT_TRUE(KxTest::sendAll(connection, answered(i)));
            }
            ::close(connection);
            const std::lock_guard lock(mutex);
            peers.push_back(peer);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(peers, ::testing::UnorderedElementsAreArray(addresses));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_TRUE(received[i] == answered(i))
            << addresses[i] << ": " << received[i].size() << " bytes, not the box's";
    }
}

// What a datagram of the test carries.
struct Stamp {
    std::uint32_t sequence;
    Clock::rep sent;
};

// Sends count stamps from one socket to the other, and checks what comes there: every one, in order,
// each at least held after it was sent.
void stampsCross(int from, int to, Clock::duration held, std::uint32_t count) {
    sockaddr_in destination{};
    socklen_t size = sizeof destination;
    ASSERT_EQ(::getsockname(to, reinterpret_cast<sockaddr*>(&destination), &size), 0);
    for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
        const Stamp stamp{sequence, Clock::now().time_since_epoch().count()};
        ASSERT_EQ(::sendto(from, &stamp, sizeof stamp, 0, reinterpret_cast<sockaddr*>(&destination), size),
                  static_cast<ssize_t>(sizeof stamp));
    }
    for (std::uint32_t expected = 0; expected < count; ++expected) {
        ASSERT_TRUE(KxTest::readable(to)) << "datagram " << expected << " of " << count << " never came";
        Stamp stamp{};
        ASSERT_EQ(::recv(to, &stamp, sizeof stamp, 0), static_cast<ssize_t>(sizeof stamp));
        const Clock::duration crossed = Clock::now().time_since_epoch() - Clock::duration(stamp.sent);
        EXPECT_EQ(stamp.sequence, expected);
        EXPECT_GE(crossed, held) << "datagram " << stamp.sequence;
    }
}

TEST(FloodLink, HoldsEachDirectionAtLeastItsTimeInTheOrderItsPacketsCame) {
    if (!KxTest::inOwnNetwork()) return;
    const FloodLink link({.toBox = 20ms, .fromBox = 5ms, .flood = {{"127.2.0.1", 2}}});
    if (!link.unavailable().empty()) GTEST_SKIP() << link.unavailable();
    const int box = KxTest::boundSocket(SOCK_DGRAM, "127.0.0.1");
    const int flood = link.inFlood([&] { return KxTest::boundSocket(SOCK_DGRAM, link.addresses()[1]); });
    ASSERT_GE(flood, 0);
    // Fewer than the devices' queues hold, so that none is lost on the way.
    stampsCross(flood, box, 20ms, 100);
    stampsCross(box, flood, 5ms, 100);
    ::close(flood);
    ::close(box);

    // A connection's handshake crosses both ways before connect() returns.
    const KxTest::Listener listener;
    const Clock::time_point start = Clock::now();
    const int client = link.connectFrom(link.addresses()[0], listener.port());
    EXPECT_GE(Clock::now() - start, 25ms);
    ASSERT_GE(client, 0);
    ::close(client);
}

int connectOverLoopback(const std::string& from, int port) {
    const int client = KxTest::boundSocket(SOCK_STREAM, from);
    const sockaddr_in box = KxTest::socketAddress("127.0.0.1", port);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&box), sizeof box) == 0) return client;
    ::close(client);
    return -1;
}

TEST(FloodLink, LeavesTheRestOfTheBoxsLoopbackAsItWas) {
    if (!KxTest::inOwnNetwork()) return;
    const KxTest::Listener box;
    {
        const FloodLink link({.flood = {{"127.2.0.1", 4}}});
        if (!link.unavailable().empty()) GTEST_SKIP() << link.unavailable();
        // The loopback's MTU, not the link's.
        const int browser = connectOverLoopback("127.0.0.5", box.port());
        ASSERT_GE(browser, 0);
        EXPECT_EQ(KxTest::pathMtuOf(browser), 65535u);
        EXPECT_EQ(box.accept().second, "127.0.0.5");
        const int flooder = link.connectFrom("127.2.0.1", box.port());
        ASSERT_GE(flooder, 0);
        EXPECT_EQ(KxTest::pathMtuOf(flooder), 1500u);
        EXPECT_EQ(box.accept().second, "127.2.0.1");
        ::close(flooder);
        ::close(browser);
    }
    // The flood's addresses are the box's own again.
    const int former = connectOverLoopback("127.2.0.1", box.port());
    ASSERT_GE(former, 0);
    EXPECT_EQ(KxTest::pathMtuOf(former), 65535u);
    ::close(former);
}

// The right edge of the window the client offers, as the server's socket has it: what the client
// acknowledged, and the room it offers past that.
std::uint64_t edgeOf(int server) {
    tcp_info info{};
    socklen_t size = sizeof info;
    ::getsockopt(server, IPPROTO_TCP, TCP_INFO, &info, &size);
    return info.tcpi_bytes_acked + info.tcpi_snd_wnd;
}

// What the server's rows must meet: the client's kernel grows the window it offers as the bytes come,
// and behind the delay its acknowledgements reach the server well after the server's write returned.
// A try whose look came after a packet of the flood reached the box (the test thread held up that long)
// shows nothing, and the next try begins.
TEST(FloodLink, BehindItsDelayAClientThatReadsNothingRaisesItsWindowEdgeAfterTheServersWriteReturned) {
    if (!KxTest::inOwnNetwork()) return;
    const FloodLink link({.toBox = 50ms, .flood = {{"127.2.0.1", 1}}});
    if (!link.unavailable().empty()) GTEST_SKIP() << link.unavailable();
    const KxTest::Listener box;
    const std::string answer(16 * 1024, 'x');
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int client = link.connectFrom(link.addresses()[0], box.port(), 4096);
        ASSERT_GE(client, 0);
        // Accepted once the handshake's last packet is in: nothing of the client is on its way.
        const int server = box.accept().first;
        ASSERT_GE(server, 0);
        const std::uint64_t handed = link.handedToBox();
        const Clock::time_point writing = Clock::now();
        EXPECT_GT(::send(server, answer.data(), answer.size(), MSG_DONTWAIT), 0);
        const std::uint64_t edge = edgeOf(server);
        const bool shown = link.handedToBox() == handed;
        if (shown) {
            EXPECT_TRUE(KxTest::eventually([&] { return edgeOf(server) > edge; })) << "the edge stayed at " << edge;
            // Raised by an acknowledgement that crossed the link after the bytes were written.
            EXPECT_GE(Clock::now() - writing, 50ms);
        }
        ::close(server);
        ::close(client);
        if (shown) return;
    }
    FAIL() << "in each try a packet of the flood reached the box between the server's write and its look";
}

TEST(FloodLink, RefusesOptionsItCannotKeep) {
    if (!KxTest::inOwnNetwork()) return;
    const struct {
        const char* name;
        FloodLink::Options options;
    } cases[] = {
        {"a flood outside the loopback", {.flood = {{"10.0.0.1", 4}}}},
        {"a flood running past the loopback", {.flood = {{"127.255.255.250", 8}}}},
        {"a box outside the loopback", {.box = "192.168.1.1"}},
        {"the box's address among the flood's", {.box = "127.2.0.3", .flood = {{"127.2.0.1", 4}}}},
        {"a flood of no address", {.flood = {{"127.2.0.1", 0}}}},
        {"no address at all", {.flood = {{"127.2.0", 1}}}},
        {"an MTU IPv4 cannot take", {.mtu = 67}},
        {"no slot for a packet", {.slots = 0}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(FloodLink{c.options}, std::invalid_argument) << c.name;
    }
}

// The thread's own mount namespace hides the device behind an empty file: the link's open meets what a
// machine without it has.
TEST(FloodLink, IsUnavailableSayingWhyWhereNoTunDeviceMayBeOpened) {
    if (!KxTest::inOwnNetwork()) return;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    char folder[] = "/tmp/kx-netns-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path empty = std::filesystem::path(folder) / "tun";
    ::close(::open(empty.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    const bool hidden = ::mount(empty.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(hidden || error == ENOENT) << std::strerror(error);

    const FloodLink link({});
    EXPECT_THAT(link.unavailable(), ::testing::HasSubstr("/dev/net/tun"));
}

}  // namespace

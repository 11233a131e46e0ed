// slowlink, which puts the benchmark's flood behind the link: a command run in the flood's network, its
// exit status passed on; the flood's network held for another process, with the delays asked, until
// the end; options it cannot keep refused.

#include "Sockets.h"
#include "kestrovanix/netns/OwnNetwork.h"
#include "kestrovanix/testsupport/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The exit code the tests take to mean that no link can be had here; they then skip with the
// tool's error text.
constexpr int kUnavailable = 77;

// Runs slowlink with arguments; its exit code, and what it printed on its standard error.
std::pair<int, std::string> slowlink(const std::vector<std::string>& arguments) {
    // The exit is awaited before err() is read, so the text is taken from a tool that has ended.
    KxTest::ChildProcess tool(KX_SLOWLINK, arguments);
    const int code = tool.awaitExit();
    return {code, tool.err()};
}

TEST(SlowLink, RunsACommandInTheFloodsNetworkAndExitsWithItsStatus) {
    if (!KxTest::inOwnNetwork()) return;
    // Doubles as the probe for a link. Status 3 cannot be mistaken for success, for refused
    // options (2) or for kUnavailable.
    const auto [code, why] = slowlink({"--", "sh", "-c", "exit 3"});
    if (code == kUnavailable) GTEST_SKIP() << why;
    EXPECT_EQ(code, 3) << why;

    // Listening before the tool starts, so that the command's connection finds a listener.
    const KxTest::Listener box;
    // bash, not sh, since /dev/tcp is a redirection of bash's own.
    KxTest::ChildProcess tool(KX_SLOWLINK, {"--delay-to-box", "10ms", "--flood-addresses", "127.3.0.1/4", "--", "bash",
                                            "-c", "echo flooded >/dev/tcp/127.0.0.1/" + std::to_string(box.port())});
    const auto [connection, peer] = box.accept();
    ASSERT_GE(connection, 0) << tool.err();
    EXPECT_THAT(peer, ::testing::MatchesRegex("127\\.3\\.0\\.[1-4]"));
    // Reads to the end of the stream, which comes when the command exits and its socket closes.
    EXPECT_EQ(KxTest::receiveAll(connection), "flooded\n");
    ::close(connection);
    EXPECT_EQ(tool.awaitExit(), 0) << tool.err();
}

// A socket of the network namespace at path, made by this thread, which then returns to its own.
int socketIn(const std::string& path, int type, const std::string& address) {
    // Opened before the switch: afterwards this path would name the other namespace, and the way
    // back would be lost.
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(there, 0) << path;
    EXPECT_EQ(::setns(there, CLONE_NEWNET), 0) << path;
    // A socket stays in the network namespace it was made in, so this one is still the flood's
    // after the thread returns.
    const int socket = KxTest::boundSocket(type, address);
    EXPECT_EQ(::setns(own, CLONE_NEWNET), 0);
    ::close(there);
    ::close(own);
    return socket;
}

TEST(SlowLink, HoldsTheFloodsNetworkForAnotherProcessWithTheDelaysAskedUntilEnded) {
    if (!KxTest::inOwnNetwork()) return;
    const auto [code, why] = slowlink({"--", "true"});
    if (code == kUnavailable) GTEST_SKIP() << why;

    KxTest::ChildProcess tool(KX_SLOWLINK, {"--delay-to-box", "30ms", "--delay-from-box", "10ms", "--flood-addresses",
                                            "127.3.0.1/2", "--flood-addresses", "127.4.0.1/1"});
    // The first line of output is the path of the namespace held; before its newline is in, the
    // path could be read half written.
    ASSERT_TRUE(tool.awaitOutput("\n")) << tool.err();
    const std::string path = tool.out().substr(0, tool.out().find('\n'));
    // An address of the second range, so both --flood-addresses options have to count.
    const int client = socketIn(path, SOCK_STREAM, "127.4.0.1");
    ASSERT_GE(client, 0);
    const KxTest::Listener box;
    const sockaddr_in address = KxTest::socketAddress("127.0.0.1", box.port());
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // connect() returns on the SYN-ACK: 30ms for the SYN to the box and 10ms for the answer back.
    // The last ACK is not waited for.
    EXPECT_GE(Clock::now() - start, 40ms);
    const auto [connection, peer] = box.accept();
    EXPECT_EQ(peer, "127.4.0.1");
    ::close(connection);
    ::close(client);

    EXPECT_EQ(tool.terminateWith(SIGTERM), 0) << tool.err();
    EXPECT_THAT(tool.err(), HasSubstr("packets to the box"));
}

TEST(SlowLink, RefusesOptionsItCannotKeep) {
    if (!KxTest::inOwnNetwork()) return;
    const struct {
        std::vector<std::string> arguments;
        const char* why;
    } cases[] = {
        {{"--delay-to-box", "10"}, "not a duration"},
        {{"--delay-from-box", "-5ms"}, "not a duration"},
        {{"--flood-addresses", "127.3.0.1"}, "not FIRST/COUNT"},
        {{"--flood-addresses", "10.0.0.1/4"}, "not a loopback address"},
        {{"--box-address", "192.168.1.1"}, "not a loopback address"},
        {{"--mtu"}, "no value for --mtu"},
        {{"--mtu", "40"}, "not an IPv4 MTU"},
        {{"--rate", "1"}, "unknown option --rate"},
    };
    // No case looks for kUnavailable, so a bad option must give 2 even where no link can be had.
    for (const auto& c : cases) {
        const auto [code, why] = slowlink(c.arguments);
        EXPECT_EQ(code, 2) << c.why;
        EXPECT_THAT(why, HasSubstr(c.why));
    }
}

}  // namespace

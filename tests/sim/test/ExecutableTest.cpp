// The standalone simtracker on the fixed ports a host library uses.

#include "MiniHost.h"

#include "kestrovanix/sim/TcpListener.h"
#include "kestrovanix/sim/UdpAnnouncer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

namespace Kestrovanix::Sim {
namespace {

using namespace std::chrono_literals;

pid_t spawn(std::vector<std::string> args) {
    // The path goes in before the pointers are taken, since inserting moves the strings and would
    // leave argv pointing at the wrong storage.
    args.insert(args.begin(), SIMTRACKER_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, SIMTRACKER_PATH, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Blocks until the process ends and reaps it. Death by a signal gives -1, so a tracker that
// SIGTERM merely killed is told apart from one that handled it and returned 0.
int exitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExecutableTest, AnnouncesServesAndStopsOnSigterm) {
    Fd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(receiver.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Bound before the tracker starts, so that its first announcement is already queued for the
    // loop below.
    sockaddr_in sa = loopbackAddress("127.0.0.1", AnnouncementPort);
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    pid_t pid = spawn({"--address", "127.0.0.7", "--child", "--quiet"});
    ASSERT_GT(pid, 0);
    std::string sender;
    // At most 20 waits of 500 ms, so 10 s of silence ends the loop. A datagram from another
    // address or with other text uses up one try.
    for (int i = 0; i < 20 && sender != "127.0.0.7"; ++i) {
        pollfd p{receiver.get(), POLLIN, 0};
        if (::poll(&p, 1, 500) != 1) continue;
        char buffer[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(receiver.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A failed recvfrom returns -1; clamped to 0 it gives an empty text instead of a huge
        // length.
        if (std::string_view(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))) == AnnouncementText) {
            sender = addressText(from);
        }
    }
    EXPECT_EQ(sender, "127.0.0.7");
    {
        // The inner scope closes the connection before SIGTERM is sent.
        Sim::Test::TcpEnd end("127.0.0.7", TrackerStreamPort);
        Sim::Test::MiniHost host(end);
        EXPECT_TRUE(host.waitComplete(1));
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(exitStatus(pid), 0);
}

TEST(ExecutableTest, RefusesBadOptions) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--address", "10.1.1.1", "--no-announce"},
          {"--port", "70000"},
          {"--bogus"},
          {"--track", "spin"},
          {"--track", "static", "--frame-rate", "30"},
          {"--track", "static", "--frame-rate", "500"},
          {"--port", "0", "--no-announce", "--track", "static", "--truth-log", "/nonexistent/truth.log"},
          {"--track", "static", "--pace", "0"},
          {"--track", "static", "--occlude", "3"},
          {"--pace", "2"}}) {
        pid_t pid = spawn(args);
        ASSERT_GT(pid, 0);
        // Nothing signals these processes, so each must end by itself. args[0] is still the first
        // option because spawn puts the path into its own copy.
        EXPECT_EQ(exitStatus(pid), 2) << args[0];
    }
}

}  // namespace
}  // namespace Kestrovanix::Sim

// A row in a network of its own: its own loopback at the MTU asked, none of the network it was started
// in; the child's outcome reported as the row's; and the skip, saying why, where no namespace may be
// made.

#include "Sockets.h"
#include "kestrovanix/netns/OwnNetwork.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using KxTest::RowOutcome;
using ::testing::HasSubstr;

std::string networkOfThisProcess() {
    struct stat network {};
    return ::stat("/proc/self/ns/net", &network) == 0 ? std::to_string(network.st_ino) : "";
}

// The loopback's flags and MTU.
ifreq loopback(unsigned long request) {
    ifreq answer{};
    std::strcpy(answer.ifr_name, "lo");
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::ioctl(control, request, &answer), 0);
    ::close(control);
    return answer;
}

// The MTU a connection over the loopback meets.
unsigned mtuOverLoopback() {
    const KxTest::Listener listener;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = KxTest::socketAddress("127.0.0.1", listener.port());
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const unsigned mtu = KxTest::pathMtuOf(client);
    ::close(client);
    return mtu;
}

// The child inherits the note its parent made of the network the row was started in.
constexpr const char* kStartedIn = "KX_TEST_ROW_STARTED_IN_NETWORK";

class OwnNetworkRow : public ::testing::TestWithParam<int> {};

TEST_P(OwnNetworkRow, HasALoopbackOfItsOwnAtTheMtuAsked) {
    ::setenv(kStartedIn, networkOfThisProcess().c_str(), 0);
    if (!KxTest::inOwnNetwork({.loopbackMtu = GetParam()})) return;

    EXPECT_NE(std::getenv(kStartedIn), networkOfThisProcess());
    struct if_nameindex* devices = ::if_nameindex();
    ASSERT_NE(devices, nullptr);
    EXPECT_STREQ(devices[0].if_name, "lo");
    EXPECT_EQ(devices[1].if_name, nullptr) << "a device other than the loopback: " << devices[1].if_name;
    ::if_freenameindex(devices);
    EXPECT_NE(loopback(SIOCGIFFLAGS).ifr_flags & IFF_UP, 0);
    const int mtu = GetParam() != 0 ? GetParam() : 65536;
    EXPECT_EQ(loopback(SIOCGIFMTU).ifr_mtu, mtu);
    // The largest IP packet is a byte short of the loopback's MTU.
    EXPECT_EQ(mtuOverLoopback(), static_cast<unsigned>(std::min(mtu, 65535)));
}

INSTANTIATE_TEST_SUITE_P(Mtu, OwnNetworkRow, ::testing::Values(0, 1500), [](const auto& info) {
    return info.param == 0 ? std::string("Default") : std::to_string(info.param);
});

// Rows run only by the next test, through runInOwnNetwork.
TEST(OwnNetworkOutcome, DISABLED_Passes) {}
TEST(OwnNetworkOutcome, DISABLED_Fails) {
    ADD_FAILURE() << "the row's own failure";
}
TEST(OwnNetworkOutcome, DISABLED_Skips) {
    GTEST_SKIP() << "the row's own skip";
}
TEST(OwnNetworkOutcome, DISABLED_IsKilled) {
    ::raise(SIGKILL);
}

TEST(OwnNetworkOutcome, IsTheOutcomeOfTheRowInTheChild) {
    const struct {
        const char* row;
        RowOutcome::Kind kind;
        const char* text;  // within the outcome's text
    } cases[] = {
        {"OwnNetworkOutcome.DISABLED_Passes", RowOutcome::Kind::Passed, ""},
        {"OwnNetworkOutcome.DISABLED_Fails", RowOutcome::Kind::Failed, "the row's own failure"},
        {"OwnNetworkOutcome.DISABLED_Skips", RowOutcome::Kind::Skipped, "the row's own skip"},
        {"OwnNetworkOutcome.DISABLED_IsKilled", RowOutcome::Kind::Failed, "ended by a signal"},
        {"OwnNetworkOutcome.NoSuchRow", RowOutcome::Kind::Failed, "0 tests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const RowOutcome outcome = KxTest::runInOwnNetwork(c.row);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
        EXPECT_THAT(outcome.text, HasSubstr(c.text));
    }
    EXPECT_EQ(KxTest::runInOwnNetwork("OwnNetworkOutcome.DISABLED_Skips").text, "the row's own skip");
}

// Whether this process is in a user namespace that maps its user alone: one of the row's own.
bool inUserNamespaceOfItsOwn() {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    return static_cast<bool>(map >> inside >> outside >> count) && count == 1;
}

bool writeFile(const char* path, const char* text) {
    std::ofstream file(path);
    return static_cast<bool>(file << text << std::flush);
}

// The limits of a user namespace hold for the namespaces made in it: lowered in the row's own, they
// refuse its child both namespaces, and nothing else on the machine.
TEST(OwnNetwork, ARowIsSkippedSayingWhyWhereNoNamespaceMayBeMade) {
    if (!KxTest::inOwnNetwork()) return;
    if (!inUserNamespaceOfItsOwn()) GTEST_SKIP() << "the row has a network namespace alone, no user namespace";
    ASSERT_TRUE(writeFile("/proc/sys/user/max_user_namespaces", "0"));
    ASSERT_TRUE(writeFile("/proc/sys/user/max_net_namespaces", "0"));

    const RowOutcome outcome = KxTest::runInOwnNetwork("Mtu/OwnNetworkRow.HasALoopbackOfItsOwnAtTheMtuAsked/1500");
    EXPECT_EQ(outcome.kind, RowOutcome::Kind::Skipped) << outcome.text;
    EXPECT_THAT(outcome.text, HasSubstr("no user namespace (No space left on device"));
    EXPECT_THAT(outcome.text, HasSubstr("no network namespace alone (No space left on device)"));
}

}  // namespace

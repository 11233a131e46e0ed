#include "kestrovanix/netns/OwnNetwork.h"

#include "kestrovanix/testsupport/ChildProcess.h"
#include "kestrovanix/testsupport/Threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace KxTest {
namespace {

// In a child's environment: the loopback MTU its row asked for.
constexpr const char* kMarker = "KX_OWN_NETWORK";
// How long the parent waits for a row's child: rows of the thread-sanitizer build on a busy machine
// run for minutes, and the test's own time-out ends a hung one first.
constexpr std::chrono::hours kRowLimit{1};

// Set before main, in a child only: plain characters, as no other static object is made yet.
struct Entry {
    bool child = false;
    char refusal[256] = "";  // why the namespaces were not to be had: the row is skipped
    char fault[256] = "";    // what failed once they were: the row fails
} entry;

bool writeFile(const char* path, const char* text) {
    const int file = ::open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) return false;
    const auto length = static_cast<ssize_t>(std::strlen(text));
    const bool written = ::write(file, text, static_cast<std::size_t>(length)) == length;
    ::close(file);
    return written;
}

// The process's own user and group are root inside.
bool mapToRoot(uid_t user, gid_t group) {
    char users[32], groups[32];
    std::snprintf(users, sizeof users, "0 %u 1", user);
    std::snprintf(groups, sizeof groups, "0 %u 1", group);
    return writeFile("/proc/self/setgroups", "deny") && writeFile("/proc/self/uid_map", users) &&
           writeFile("/proc/self/gid_map", groups);
}

bool enterNamespaces() {
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        if (mapToRoot(user, group)) return true;
        std::snprintf(entry.fault, sizeof entry.fault, "mapping the user namespace's ids: %s", std::strerror(errno));
        return false;
    }
    // Refused to a process with threads, as a sanitizer's runtime may start before main.
    const int userError = errno;
    const int threads = threadCount();
    if (::unshare(CLONE_NEWNET) == 0) return true;
    std::snprintf(entry.refusal, sizeof entry.refusal,
                  "no network of its own: no user namespace (%s, %d threads) and no network namespace alone (%s)",
                  std::strerror(userError), threads, std::strerror(errno));
    return false;
}

void bringLoopbackUp(int mtu) {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const char* failed = nullptr;
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &request) != 0) {
        failed = "the loopback's flags";
    } else if (request.ifr_flags |= IFF_UP; ::ioctl(control, SIOCSIFFLAGS, &request) != 0) {
        failed = "the loopback up";
    } else if (request.ifr_mtu = mtu; mtu > 0 && ::ioctl(control, SIOCSIFMTU, &request) != 0) {
        failed = "the loopback's MTU";
    }
    if (failed != nullptr) std::snprintf(entry.fault, sizeof entry.fault, "%s: %s", failed, std::strerror(errno));
    if (control >= 0) ::close(control);
}

// Before every other initialiser of the program and before main: no thread of the program has started.
[[gnu::constructor(101)]] void enterOwnNetworkBeforeMain() {
    const char* marker = std::getenv(kMarker);
    if (marker == nullptr) return;
    entry.child = true;
    const int mtu = std::atoi(marker);
    // Programs the row starts are not children of a row.
    ::unsetenv(kMarker);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (enterNamespaces()) bringLoopbackUp(mtu);
}

// The arguments this program was started with, less GoogleTest's own.
std::vector<std::string> ownArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::istringstream words(text);
    std::string word;
    std::getline(words, word, '\0');  // the program
    while (std::getline(words, word, '\0')) {
        const std::size_t start = word.find_first_not_of("-/");
        if (word.compare(start == std::string::npos ? 0 : start, 6, "gtest_") != 0) arguments.push_back(word);
    }
    return arguments;
}

// What the child's row said of its skip, less GoogleTest's line naming where it was.
std::string skipText(const std::string& said) {
    std::istringstream lines(said);
    std::string line, text;
    while (std::getline(lines, line)) {
        if (line.ends_with(": Skipped")) continue;
        text += (text.empty() ? "" : "\n") + line;
    }
    return text.substr(0, text.find_last_not_of('\n') + 1);
}

RowOutcome outcomeOf(const std::string& row, int exitCode, const std::string& out, const std::string& err) {
    const std::string started = "[ RUN      ] " + row + "\n";
    const std::size_t ran = out.find(started);
    if (exitCode == 0 && ran != std::string::npos) {
        const std::size_t body = ran + started.size();
        if (out.find("[       OK ] " + row + " (", body) != std::string::npos) return {RowOutcome::Kind::Passed, {}};
        const std::size_t skipped = out.find("[  SKIPPED ] " + row + " (", body);
        if (skipped != std::string::npos) {
            return {RowOutcome::Kind::Skipped, skipText(out.substr(body, skipped - body))};
        }
    }
    const std::string ended =
        exitCode == -1 ? "ended by a signal, or not within the limit" : "exit code " + std::to_string(exitCode);
    return {RowOutcome::Kind::Failed, ended + "\n" + out + err};
}

}  // namespace

RowOutcome runInOwnNetwork(const std::string& row, const OwnNetworkOptions& options) {
    std::vector<std::string> arguments = ownArguments();
    arguments.insert(arguments.end(), {"--gtest_filter=" + row, "--gtest_also_run_disabled_tests", "--gtest_color=no",
                                       "--gtest_brief=0"});
    // GoogleTest's variables (output file, shards, filter) are the parent's.
    ChildProcess child("/proc/self/exe", arguments, {std::string(kMarker) + "=" + std::to_string(options.loopbackMtu)},
                       "GTEST_");
    const int exitCode = child.awaitExit(kRowLimit);
    return outcomeOf(row, exitCode, child.out(), child.err());
}

bool inOwnNetwork(const OwnNetworkOptions& options) {
    if (entry.child) {
        if (entry.fault[0] != '\0') ADD_FAILURE() << "a network of its own: " << entry.fault;
        if (entry.refusal[0] != '\0') [] { GTEST_SKIP() << entry.refusal; }();
        return entry.fault[0] == '\0' && entry.refusal[0] == '\0';
    }
    const ::testing::TestInfo& info = *::testing::UnitTest::GetInstance()->current_test_info();
    const RowOutcome outcome = runInOwnNetwork(std::string(info.test_suite_name()) + "." + info.name(), options);
    if (outcome.kind == RowOutcome::Kind::Failed) ADD_FAILURE() << "in a network of its own: " << outcome.text;
    if (outcome.kind == RowOutcome::Kind::Skipped) [&] { GTEST_SKIP() << outcome.text; }();
    return false;
}

}  // namespace KxTest

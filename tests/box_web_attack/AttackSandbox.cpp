#include "AttackSandbox.h"

#include <kestrovanix/testsupport/Eventually.h>

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace KxTest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty reason counts as success, so a set-up step that gives up has to store text here before
// it returns.
std::string& unavailableReason() {
    static std::string reason;
    return reason;
}

fs::path& sandboxRoot() {
    static fs::path root;
    return root;
}

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A new network namespace starts with its loopback down.
bool bringLoopbackUp() {
    // The socket is only a handle for the ioctls and belongs to the network namespace it was made
    // in, so this has to run after unshare.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    // The current flags are read first so that IFF_UP is added to them instead of replacing them.
    const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
    if (control >= 0) ::close(control);
    return up;
}

// Each records its arguments; shutdown answers the status the test set, hostnamectl renames the
// sandbox's host.
const std::pair<const char*, const char*> kStandins[] = {
    {"shutdown", "exit \"$(cat \"$KX_STANDIN_DIR/shutdown.status\")\"\n"},
    {"hostnamectl", "[ \"$1\" = set-hostname ] && printf %s \"$2\" > /proc/sys/kernel/hostname\nexit 0\n"},
    {"apt-get", "exit 0\n"},
    {"apt-cache", "exit 0\n"},
    {"dpkg-query", "exit 0\n"},
    {"systemd-run", "exit 0\n"},
};

void writeStandins(const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& [name, body] : kStandins) {
        const fs::path script = folder / name;
        // The shell expands the folder variable when the script runs, and the call is recorded
        // before the body can exit. "shutdown -r +1" appends exactly that line to calls.
        writeText(script, std::string("#!/bin/sh\necho \"") + name + " $*\" >> \"$KX_STANDIN_DIR/calls\"\n" + body);
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
}

// The service's writes under /etc (the hosts file) land in the sandbox, never in the host's.
std::string overlayEtc(const fs::path& root) {
    // An overlay needs its upper and work folders on one file system, which a common parent gives
    // them.
    fs::create_directories(root / "etc-upper");
    fs::create_directories(root / "etc-work");
    const std::string options =
        "lowerdir=/etc,upperdir=" + (root / "etc-upper").string() + ",workdir=" + (root / "etc-work").string();
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0) return {};
    return systemError("overlay on /etc");
}

}  // namespace

void writeText(const fs::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the next one can
    // already read the text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void AttackSandbox::SetUp() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS) != 0) {
        unavailableReason() = systemError("unshare (needs root)");
        return;
    }
    // A new mount namespace keeps the sharing of the mounts it copies; without this the mounts
    // below could spread back to the host.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        unavailableReason() = systemError("private mounts");
        return;
    }
    if (!bringLoopbackUp()) {
        unavailableReason() = systemError("loopback");
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "kx-web-attack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(systemError("mkdtemp"));
    // Stored before the first mount, so that TearDown removes the folder even when a later step
    // fails.
    sandboxRoot() = pattern;
    if (const std::string failure = overlayEtc(sandboxRoot()); !failure.empty()) {
        unavailableReason() = failure;
        return;
    }
    fs::create_directories(logFolder());
    if (::mount(logFolder().c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0) {
        unavailableReason() = systemError("bind on /var/log");
        return;
    }
    writeStandins(standins());
    ::setenv("KX_STANDIN_DIR", standins().c_str(), 1);
    ::setenv("PATH", (standins().string() + ":" + ::getenv("PATH")).c_str(), 1);
}

void AttackSandbox::TearDown() {
    // No root means SetUp stopped before making the folder or mounting over anything. Otherwise
    // both mounts are detached before the folder they draw on is deleted.
    if (sandboxRoot().empty()) return;
    ::umount2("/var/log", MNT_DETACH);
    ::umount2("/etc", MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(sandboxRoot(), ignored);
}

const std::string& AttackSandbox::unavailable() {
    return unavailableReason();
}

const fs::path& AttackSandbox::root() {
    return sandboxRoot();
}

void AttackTest::SetUp() {
    if (!AttackSandbox::unavailable().empty()) GTEST_SKIP() << AttackSandbox::unavailable();
    // The sandbox outlives each test, and an earlier one may have renamed the host.
    ASSERT_EQ(::sethostname(hostName, std::strlen(hostName)), 0) << std::strerror(errno);
    writeText("/etc/hosts", std::string("127.0.0.1\tlocalhost\n127.0.1.1\t") + hostName + "\n");
    writeText(AttackSandbox::standins() / "calls", "");
    setShutdownStatus(0);
    std::string pattern = (AttackSandbox::root() / "service-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    _folder = pattern;
    // Every line, console only.
    writeSettings(
        R"({"serverSettings": {"ip": "127.0.0.1"}, "loggerSettings": {"consoleLevel": 0, "syslogLevel": 6}})");
}

void AttackTest::TearDown() {
    // Stopping reads the error file, so it comes before the folder goes. This also runs after a
    // skipped SetUp, when there is neither service nor folder.
    if (_service && _service->running()) stopService();
    _service.reset();
    std::error_code ignored;
    if (!_folder.empty()) fs::remove_all(_folder, ignored);
}

void AttackTest::writeSettings(const std::string& text) {
    writeText(settingsFile(), text);
}

void AttackTest::startService() {
    // Into files: a pipe the test does not read at that moment would hold a service that logs much.
    writeText(_folder / "out", "");
    writeText(_folder / "err", "");
    // The shell takes the two paths as $0 and $1, and exec puts the service in its place, so
    // signals and the exit code are the service's own.
    _service.emplace("/bin/sh",
                     std::vector<std::string>{"-c", R"(exec ./kestrovanix-norvo >>"$0" 2>>"$1")",
                                              (_folder / "out").string(), (_folder / "err").string()},
                     std::vector<std::string>{"KESTROVANIX_NORVO_SETTINGS_DIR=" + _folder.string() + "/"},
                     "KESTROVANIX_NORVO_");
    // Sanitizer builds start slowly.
    ASSERT_TRUE(eventually([&] { return get("/appversion").status == 200; }, 120s)) << output();
}

void AttackTest::stopService() {
    // The exit is awaited first because leak reports are written only as a process ends.
    EXPECT_EQ(_service->terminateWith(SIGINT), 0) << output() << errors();
    expectNoSanitizerReport();
}

void AttackTest::expectNoSanitizerReport() {
    EXPECT_EQ(errors().find("Sanitizer"), std::string::npos) << errors();
}

const std::string& AttackTest::output() {
    // Each call rereads the file into the same member, so a reference kept from an earlier call
    // changes too.
    _output = readText(_folder / "out");
    return _output;
}

std::string AttackTest::errors() const {
    return readText(_folder / "err");
}

Reply AttackTest::request(const std::string& method, const std::string& path, const httplib::Headers& headers,
                          const std::string& body, const std::string& contentType) {
    httplib::Client client("127.0.0.1", 80);
    client.set_connection_timeout(5s);
    client.set_read_timeout(60s);
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = headers;
    // Other methods drop body and content type, so a table of mixed methods can pass the same
    // arguments for every row.
    if (method == "POST") {
        request.body = body;
        request.set_header("Content-Type", contentType);
    }
    const auto result = client.send(request);
    if (!result) return {};
    return {result->status, result->body, result->get_header_value("Content-Type")};
}

std::string AttackTest::standinCalls() const {
    return readText(AttackSandbox::standins() / "calls");
}

void AttackTest::setShutdownStatus(int status) {
    // The script reads this file on every run, so a test can change the answer while the service
    // is running.
    writeText(AttackSandbox::standins() / "shutdown.status", std::to_string(status));
}

// Before gtest_main's first test, on the only thread there is.
[[maybe_unused]] ::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new AttackSandbox);

}  // namespace KxTest

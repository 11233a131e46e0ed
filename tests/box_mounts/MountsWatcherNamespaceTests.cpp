// The mounts watcher's thread on a real mount table: the test program moves into a private mount
// namespace of its own and mounts small tmpfs file systems whose source reads like a USB stick's
// partition. Needs root; nothing reaches the host's mounts.

#include "system/MountsWatcher.h"

#include "kestrovanix/boxtest/Gate.h"
#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/testsupport/Eventually.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

namespace {

using Mount = MountsWatcher::MountDescription;
using spdlog::level::info;

const char* const kRemoved = "MountsWatcher::runMountsWatcherThread(): some mounts has been removed, no new added";

// Why this program cannot have a namespace of its own, or nothing when it has one.
std::optional<std::string> enterPrivateMountNamespace() {
    if (::geteuid() != 0) return "needs root to mount file systems in a private mount namespace";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making the mounts private failed: ") + std::strerror(errno);
    }
    return std::nullopt;
}

const std::optional<std::string>& namespaceRefusal() {
    static const std::optional<std::string> refusal = enterPrivateMountNamespace();
    return refusal;
}

// What the callback received; the callback can be held at a gate until the test opens it.
class Reports {
public:
    void operator()(const std::vector<Mount>& mounts) {
        {
            const std::lock_guard lock(_mutex);
            _received.push_back(mounts);
        }
        gate.pass();
        const std::lock_guard lock(_mutex);
        ++_returned;
    }
    std::vector<std::vector<std::string>> devices() const {
        const std::lock_guard lock(_mutex);
        std::vector<std::vector<std::string>> result;
        for (const auto& call : _received) {
            result.emplace_back();
            for (const Mount& mount : call) result.back().push_back(mount.device);
        }
        return result;
    }
    std::vector<std::vector<Mount>> received() const {
        const std::lock_guard lock(_mutex);
        return _received;
    }
    std::size_t returned() const {
        const std::lock_guard lock(_mutex);
        return _returned;
    }
    void clear() {
        const std::lock_guard lock(_mutex);
        _received.clear();
        _returned = 0;
    }

    KxTest::Gate gate{false};

private:
    mutable std::mutex _mutex;  // guards the members below
    std::vector<std::vector<Mount>> _received;
    std::size_t _returned = 0;
};

class MountsWatcherNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (namespaceRefusal()) GTEST_SKIP() << *namespaceRefusal();
        _root = std::filesystem::temp_directory_path() / ("kx-mntns-" + std::to_string(::getpid()));
        std::filesystem::create_directories(_root);
        ASSERT_EQ(::mount("kxroot", _root.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    }
    void TearDown() override {
        _reports.gate.open();  // a callback still held would keep the watcher from stopping
        _watcher.reset();
        if (!_root.empty()) ::umount2(_root.c_str(), MNT_DETACH);  // with whatever is still mounted inside
    }

    std::filesystem::path mountStick(const std::string& device, const std::string& name) {
        const std::filesystem::path point = _root / name;
        std::filesystem::create_directories(point);
        EXPECT_EQ(::mount(device.c_str(), point.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
        return point;
    }
    void unmountStick(const std::string& name) {
        EXPECT_EQ(::umount((_root / name).c_str()), 0) << std::strerror(errno);
    }

    // The watcher reads the table it starts from on its own thread; a probe stick that it reports
    // shows that it has. Until then the probe may count as present from the start: mount it again.
    void runWatcher() {
        _watcher->run([this](const std::vector<Mount>& mounts) { _reports(mounts); });
        for (bool seen = false; !seen;) {
            mountStick("/dev/sdz9", "probe");
            seen = KxTest::eventually([&] { return !_reports.received().empty(); }, std::chrono::milliseconds(300));
            const std::size_t removals = _log->count(info, kRemoved);
            unmountStick("probe");
            ASSERT_TRUE(KxTest::eventually([&] { return _log->count(info, kRemoved) > removals; }));
        }
        ASSERT_EQ(_reports.devices(), (std::vector<std::vector<std::string>>{{"/dev/sdz9"}}));
        _reports.clear();
    }

    std::filesystem::path _root;
    const std::shared_ptr<KxTest::LogRecorder> _log = std::make_shared<KxTest::LogRecorder>();
    std::optional<MountsWatcher> _watcher{std::in_place, KxTest::recordingLogger(_log)};
    Reports _reports;
};

TEST_F(MountsWatcherNamespace, ReportsEachNewMountOnceAndAgainAfterItCameBack) {
    mountStick("/dev/sdz1", "before");
    runWatcher();

    const std::filesystem::path stick = mountStick("/dev/sdz2", "stick");
    ASSERT_TRUE(KxTest::eventually([&] { return _reports.returned() == 1; }));
    const std::vector<Mount> first = _reports.received()[0];
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].device, "/dev/sdz2");
    EXPECT_EQ(first[0].path, stick);

    // Unmounting alone: a message, no callback.
    const std::size_t removals = _log->count(info, kRemoved);
    unmountStick("stick");
    ASSERT_TRUE(KxTest::eventually([&] { return _log->count(info, kRemoved) == removals + 1; }));
    EXPECT_EQ(_reports.received().size(), 1u);

    mountStick("/dev/sdz2", "stick");
    ASSERT_TRUE(KxTest::eventually([&] { return _reports.returned() == 2; }));
    mountStick("/dev/sdz3", "other");
    ASSERT_TRUE(KxTest::eventually([&] { return _reports.returned() == 3; }));
    EXPECT_EQ(_reports.devices(), (std::vector<std::vector<std::string>>{{"/dev/sdz2"}, {"/dev/sdz2"}, {"/dev/sdz3"}}));
    EXPECT_EQ(_log->count(info, "MountsWatcher::runMountsWatcherThread(): New mount for device /dev/sdz2 at path " +
                                    stick.string()),
              2u);
}

TEST_F(MountsWatcherNamespace, MountsMadeWhileTheCallbackRunsComeTogether) {
    runWatcher();
    _reports.gate.close();
    mountStick("/dev/sdz4", "a");
    ASSERT_TRUE(_reports.gate.awaitHeld());
    mountStick("/dev/sdz5", "b");
    mountStick("/dev/sdz6", "c");
    _reports.gate.open();
    ASSERT_TRUE(KxTest::eventually([&] { return _reports.returned() == 2; }));

    mountStick("/dev/sdz7", "d");
    ASSERT_TRUE(KxTest::eventually([&] { return _reports.returned() == 3; }));
    EXPECT_EQ(_reports.devices(),
              (std::vector<std::vector<std::string>>{{"/dev/sdz4"}, {"/dev/sdz5", "/dev/sdz6"}, {"/dev/sdz7"}}));
}

TEST_F(MountsWatcherNamespace, StopsWhileWatchingAndCanRunAgain) {
    runWatcher();
    _watcher->stop();
    mountStick("/dev/sdz8", "unwatched");
    runWatcher();
    mountStick("/dev/sdz1", "watched");
    ASSERT_TRUE(KxTest::eventually([&] { return _reports.returned() == 1; }));
    EXPECT_EQ(_reports.devices(), (std::vector<std::vector<std::string>>{{"/dev/sdz1"}}));
}

}  // namespace

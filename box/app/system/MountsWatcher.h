#pragma once

#include "system/Descriptor.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

// Notices file systems that appear in the mount table (a USB stick being mounted) and hands them
// to a callback on its own thread "norvo_mntwatch".
class MountsWatcher {
public:
    // One line of the mount table. The mount point is kept as written: escapes such as "\040"
    // for a space are not decoded.
    struct MountDescription {
        std::string device;
        std::filesystem::path path;
    };
    using Callback = std::function<void(const std::vector<MountDescription>&)>;

    explicit MountsWatcher(std::shared_ptr<spdlog::logger> logger, std::filesystem::path mountTablePath = "/etc/mtab");
    ~MountsWatcher();
    MountsWatcher(const MountsWatcher&) = delete;
    MountsWatcher& operator=(const MountsWatcher&) = delete;

    // Mounts present when the thread starts are never reported. The callback runs on the watcher
    // thread with the new mounts in table order; meanwhile the table is not watched.
    // Throws std::runtime_error while already running.
    void run(Callback callback);
    // Wakes the thread and returns once it has ended; only logs when not running.
    void stop();

    // Reads the table and answers the mounts that were not in the previous read, which it
    // replaces. An unreadable table reads as empty. The watcher thread's own operation.
    std::vector<MountDescription> getNewMountsList();

private:
    void runMountsWatcherThread();
    void watch();
    std::vector<MountDescription> readMountTable();

    std::shared_ptr<spdlog::logger> _logger;
    std::filesystem::path _mountTablePath;
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopRequested{false};
    Descriptor _wakeFd;  // an eventfd that stop() signals, open while running
    std::thread _thread;
    std::vector<MountDescription> _knownMounts;  // the watcher thread's alone
    Callback _callback;                          // stored before the thread starts, dropped after it has ended
};

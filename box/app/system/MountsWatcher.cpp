/*
 * Reports mounts that appear in a mount table by comparing each read of it with the one before.
 * run() creates an eventfd and starts a thread that polls the table and that eventfd together; a
 * change of the table leads to a new read, and the added entries go to the callback. stop() sets a
 * flag, signals the eventfd and joins the thread before it drops what the thread was using.
 */
#include "system/MountsWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace {

constexpr int kPollTimeoutMs = 1000;

}  // namespace

MountsWatcher::MountsWatcher(std::shared_ptr<spdlog::logger> logger, std::filesystem::path mountTablePath)
    : _logger(std::move(logger)), _mountTablePath(std::move(mountTablePath)) {
    _logger->trace("MountsWatcher::MountsWatcher()");
}

// The thread works on this object's members, and destroying a std::thread that is still joinable
// terminates the process, so it is joined here first.
MountsWatcher::~MountsWatcher() {
    _logger->trace("MountsWatcher::~MountsWatcher()");
    if (_running) stop();
}

void MountsWatcher::run(Callback callback) {
    _logger->trace("MountsWatcher::run()");
    if (_running) {
        throw std::runtime_error("MountsWatcher::run(): already running");
    }
    _wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (_wakeFd.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "MountsWatcher::run(): eventfd");
    }
    // The flag and the callback are set before the thread exists, so it cannot start with older
    // values.
    _stopRequested = false;
    _callback = std::move(callback);
    _thread = std::thread(&MountsWatcher::runMountsWatcherThread, this);
    pthread_setname_np(_thread.native_handle(), "norvo_mntwatch");
    _running = true;
}

// Must not be called from the callback: that runs on the watcher thread, which cannot join itself.
// A thread that ended through an error leaves _running true, so stop() is still needed before the
// next run().
void MountsWatcher::stop() {
    _logger->trace("MountsWatcher::stop()");
    if (!_running) return;
    _stopRequested = true;
    const std::uint64_t wake = 1;
    // The result may be ignored: if the write failed, the poll timeout would still bring the
    // thread back to the flag within about a second.
    [[maybe_unused]] const ssize_t written = ::write(_wakeFd.get(), &wake, sizeof(wake));
    _thread.join();
    // Only after the join, because the thread polls this descriptor until it ends.
    _wakeFd.reset();
    _callback = nullptr;
    _running = false;
    _stopRequested = false;
}

std::vector<MountsWatcher::MountDescription> MountsWatcher::readMountTable() {
    std::vector<MountDescription> table;
    std::ifstream file(_mountTablePath);
    for (std::string line; std::getline(file, line);) {
        if (line.empty()) continue;
        const std::size_t first = line.find(' ');
        if (first == std::string::npos) {
            _logger->error("MountsWatcher::getNewMountsList(): first space not found");
            continue;
        }
        if (first + 1 == line.size()) {
            _logger->error("MountsWatcher::getNewMountsList(): first space in line is a last character in it");
            continue;
        }
        const std::size_t second = line.find(' ', first + 1);
        if (second == std::string::npos) {
            _logger->error("MountsWatcher::getNewMountsList(): second space not found");
            continue;
        }
        // For "/dev/sda1 /media/usb vfat rw" the spaces are at 9 and 20, which gives the device
        // "/dev/sda1" and the 10 characters from 10 on, "/media/usb".
        table.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1)});
    }
    return table;
}

std::vector<MountsWatcher::MountDescription> MountsWatcher::getNewMountsList() {
    std::vector<MountDescription> table = readMountTable();
    std::vector<MountDescription> added;
    for (const MountDescription& mount : table) {
        // Device and path must both match: a known device mounted at a second path counts as new.
        // A mount that goes and comes back between two reads is not noticed.
        const bool known = std::any_of(_knownMounts.begin(), _knownMounts.end(), [&](const MountDescription& k) {
            return k.device == mount.device && k.path == mount.path;
        });
        if (!known) added.push_back(mount);
    }
    _knownMounts = std::move(table);
    return added;
}

// An exception that left the thread function would terminate the process. One thrown by the
// callback also ends up here, so it is logged and the watching ends.
void MountsWatcher::runMountsWatcherThread() {
    try {
        watch();
    } catch (const std::exception& e) {
        _logger->error("{}", e.what());
    }
}

void MountsWatcher::watch() {
    if (!std::filesystem::exists(_mountTablePath)) {
        _logger->error("MountsWatcher::runMountsWatcherThread(): failed to find mtab at path {}",
                       _mountTablePath.string());
        throw std::runtime_error("MountsWatcher::runMountsWatcherThread(): failed to find mtab");
    }
    // Opened before the first read, so that a mount between the two is still signalled.
    const Descriptor table(::open(_mountTablePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (table.get() < 0) {
        _logger->error("MountsWatcher::runMountsWatcherThread(): failed to open file {}", _mountTablePath.string());
        throw std::runtime_error("MountsWatcher::runMountsWatcherThread(): failed to open mtab file");
    }
    // The result is dropped on purpose: this read only fills _knownMounts, so mounts made before
    // this point, also those between two runs, are not reported.
    getNewMountsList();

    while (!_stopRequested) {
        pollfd polled[] = {{table.get(), POLLPRI, 0}, {_wakeFd.get(), POLLIN, 0}};
        const int ready = ::poll(polled, 2, kPollTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            throw std::runtime_error("MountsWatcher::runMountsWatcherThread(): poll() returns -1");
        }
        // Zero after a timeout or a wake-up by stop(); the loop condition then looks at the flag.
        // Any event counts, since the kernel marks a changed /proc mount table with POLLERR as
        // well as POLLPRI.
        if (polled[0].revents == 0) continue;
        const std::vector<MountDescription> added = getNewMountsList();
        if (added.empty()) {
            _logger->info("MountsWatcher::runMountsWatcherThread(): some mounts has been removed, no new added");
            continue;
        }
        for (const MountDescription& mount : added) {
            _logger->info("MountsWatcher::runMountsWatcherThread(): New mount for device {} at path {}", mount.device,
                          mount.path.string());
        }
        if (_callback) {
            _callback(added);
        } else {
            _logger->warn("MountsWatcher::runMountsWatcherThread(): callback is nullptr");
        }
    }
}

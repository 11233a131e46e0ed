/*
 * Runs one thread that polls the watched line descriptors together with an eventfd and passes the
 * edges it reads to the line's callback. A round copies the watches into poll lists under the
 * mutex, then polls, reads and calls back with the mutex released, so a callback may itself change
 * watches and callbacks. Adding or removing a watch writes the eventfd to end a poll under way. A
 * removal from another thread also waits until a later round has begun, which shows that the old
 * lists are out of use.
 */
#include "gpio/GpioAlertThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "gpio/GpioLog.h"

namespace {

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

GpioAlertThread::GpioAlertThread(Lines& lines) : _lines(lines) {}

GpioAlertThread::~GpioAlertThread() {
    stop();
}

void GpioAlertThread::setCallback(int handle, int line, lgGpioAlertsFunc_t callback, void* user) {
    std::lock_guard lock(_mutex);
    if (callback) {
        _callbacks[{handle, line}] = {callback, user};
    } else {
        _callbacks.erase({handle, line});
    }
}

int GpioAlertThread::watch(int handle, int line, int chip, int fd) {
    std::lock_guard lock(_mutex);
    // stop() is final: nothing sets _stopping back, so no thread can start after it.
    if (_stopping) return -ESHUTDOWN;
    if (!_running) {
        if (const int error = start_()) return error;
    }
    // Watching the same line again gives it a new serial, so deliver() ignores readiness that was
    // polled for the former watch.
    _watches[{handle, line}] = {fd, chip, ++_nextSerial};
    wake_();
    return 0;
}

void GpioAlertThread::unwatch(int handle, int line) {
    std::unique_lock lock(_mutex);
    if (_watches.erase({handle, line}) > 0) awaitNewRound_(lock);
}

void GpioAlertThread::forget(int handle, int line) {
    setCallback(handle, line, nullptr, nullptr);
    unwatch(handle, line);
}

void GpioAlertThread::forgetChip(int handle) {
    std::unique_lock lock(_mutex);
    std::erase_if(_callbacks, [handle](const auto& entry) { return entry.first.handle == handle; });
    if (std::erase_if(_watches, [handle](const auto& entry) { return entry.first.handle == handle; }) > 0) {
        awaitNewRound_(lock);
    }
}

void GpioAlertThread::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        wake_();
    }
    // Joined without the mutex, because run() needs it to finish its round. The eventfd closes
    // after the join, since the thread polls it until then.
    if (_thread.joinable()) _thread.join();
    if (_wakeFd >= 0) ::close(_wakeFd);
    _wakeFd = -1;
}

int GpioAlertThread::start_() {
    if (_wakeFd < 0) {
        _wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (_wakeFd < 0) return -errno;
    }
    // A thread that ended on a poll failure has let go of the mutex and only returns.
    if (_thread.joinable()) _thread.join();
    try {
        // The caller holds the mutex, so the new thread blocks at the top of run() until
        // _threadId, _running and the first watch are set.
        _thread = std::thread(&GpioAlertThread::run, this);
    } catch (const std::system_error& e) {
        return -e.code().value();
    }
    _threadId = _thread.get_id();
    _running = true;
    return 0;
}

void GpioAlertThread::wake_() {
    if (_wakeFd < 0) return;
    const std::uint64_t one = 1;
    // Only fails when the counter is full, and then the thread is woken anyway.
    [[maybe_unused]] const ssize_t written = ::write(_wakeFd, &one, sizeof one);
}

void GpioAlertThread::awaitNewRound_(std::unique_lock<std::mutex>& lock) {
    // The alert thread itself is in a callback, not in poll: the next round cannot start meanwhile.
    if (!_running || std::this_thread::get_id() == _threadId) return;
    const std::uint64_t round = _rounds + 1;
    wake_();
    // If 7 rounds have begun, this waits for the 8th, whose lists are built from the watches
    // without the removed line. A thread that has ended also releases the wait, or it would last
    // for ever.
    _roundStarted.wait(lock, [&] { return _rounds >= round || !_running; });
}

void GpioAlertThread::run() {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        _pollFds.clear();
        _polled.clear();
        // The eventfd takes index 0, so the line at _pollFds[i] is described by _polled[i - 1].
        _pollFds.push_back({_wakeFd, POLLIN, 0});
        for (const auto& [key, watch] : _watches) {
            _pollFds.push_back({watch.fd, POLLIN, 0});
            _polled.push_back({key, watch});
        }
        ++_rounds;
        _roundStarted.notify_all();
        lock.unlock();

        int ready = 0;
        const int error = _lines.pollLines(_pollFds.data(), _pollFds.size(), ready);
        // An interrupted poll is no failure: the loop goes on to a new round.
        if (error != 0 && error != EINTR) {
            gpioLogger()->error("GpioAlertThread::run(): poll() failed, alerts stop: {}", errorText(error));
            lock.lock();
            break;
        }
        if (_pollFds[0].revents != 0) {
            std::uint64_t wakes = 0;
            // Reading sets the counter back to 0; otherwise the next poll would return at once.
            [[maybe_unused]] const ssize_t drained = ::read(_wakeFd, &wakes, sizeof wakes);
        }
        for (std::size_t i = 1; i < _pollFds.size(); ++i) {
            if (_pollFds[i].revents != 0) deliver(_polled[i - 1]);
        }
        lock.lock();
    }
    _running = false;
    _roundStarted.notify_all();
}

void GpioAlertThread::deliver(const Polled& polled) {
    Callback callback{};
    {
        std::lock_guard lock(_mutex);
        const auto watch = _watches.find(polled.key);
        // An earlier callback of this round may have removed or replaced this watch, so the
        // snapshot counts only while its serial is still current.
        if (watch == _watches.end() || watch->second.serial != polled.watch.serial) return;
        if (const auto found = _callbacks.find(polled.key); found != _callbacks.end()) callback = found->second;
    }
    // The descriptor stays open: forget on another thread waits for the next round.
    const int count = _lines.readAlerts(polled.watch.fd, _batch.data(), static_cast<int>(_batch.size()));
    if (count < 0) {
        gpioLogger()->error("GpioAlertThread::run(): reading the edges of line {} failed, it is no longer watched: {}",
                            polled.key.line, errorText(-count));
        std::lock_guard lock(_mutex);
        const auto watch = _watches.find(polled.key);
        // Without this the failing descriptor could wake poll again and again. The serial is
        // compared once more because the mutex was free during the read.
        if (watch != _watches.end() && watch->second.serial == polled.watch.serial) _watches.erase(watch);
        return;
    }
    // The edges are read even when there is no callback, so they do not keep the descriptor ready.
    if (count == 0 || !callback.function) return;
    for (int i = 0; i < count; ++i) _batch[i].report.chip = polled.watch.chip;
    // An exception that left the thread function would terminate the process.
    try {
        callback.function(count, _batch.data(), callback.user);
    } catch (const std::exception& e) {
        gpioLogger()->error("GpioAlertThread::run(): the alert callback of line {} failed: {}", polled.key.line,
                            e.what());
    } catch (...) {
        gpioLogger()->error("GpioAlertThread::run(): the alert callback of line {} failed", polled.key.line);
    }
}

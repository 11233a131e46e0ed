/*
 * Plays usbfs and epoll in memory, so that device code can run without hardware. A submitted URB
 * waits in the pending list until the test completes it or the code under test discards it. It
 * then moves to a queue that reapUrb empties in order of completion, and epollWait sleeps until
 * that queue has an entry or the device is unplugged. One mutex guards all state, because the test
 * and the device's threads call in at the same time. Errors come back as errno values in the
 * return value, with 0 for success.
 */
#include "FakeUsbOps.h"

#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace KestrovanixUsbLibrary::Testing {

void FakeUsbOps::addNode(const std::string& path) {
    std::lock_guard lock(_mutex);
    _nodes.insert(path);
}

void FakeUsbOps::setCapabilities(int error, std::uint32_t capabilities) {
    std::lock_guard lock(_mutex);
    _capabilitiesError = error;
    _capabilities = capabilities;
}

void FakeUsbOps::failSubmission(std::size_t index, int error) {
    std::lock_guard lock(_mutex);
    // The key is an absolute position in the submission history: after 3 submissions, index 0 is
    // stored as 3.
    _failures[_submitted.size() + index] = error;
}

std::vector<FakeUsbOps::Submitted> FakeUsbOps::submitted() const {
    std::lock_guard lock(_mutex);
    return _submitted;
}

std::vector<usbdevfs_urb*> FakeUsbOps::pending() const {
    std::lock_guard lock(_mutex);
    return _pending;
}

void FakeUsbOps::complete(usbdevfs_urb* urb, int status, const std::string& bytes) {
    std::lock_guard lock(_mutex);
    // Bit 0x80 marks an IN endpoint. The caller must pass no more bytes than the URB's buffer
    // holds; for OUT only their number counts, as the length reported.
    if ((urb->endpoint & 0x80) != 0) std::memcpy(urb->buffer, bytes.data(), bytes.size());
    completeLocked(urb, status, static_cast<int>(bytes.size()));
}

void FakeUsbOps::completeLength(usbdevfs_urb* urb, int status, int actualLength) {
    std::lock_guard lock(_mutex);
    completeLocked(urb, status, actualLength);
}

// The caller holds _mutex, and the URB must be pending, as erasing the end iterator is undefined.
// Status and length are set before the URB is queued, so whoever reaps it finds them filled in.
void FakeUsbOps::completeLocked(usbdevfs_urb* urb, int status, int actualLength) {
    _pending.erase(std::find(_pending.begin(), _pending.end(), urb));
    urb->status = status;
    urb->actual_length = actualLength;
    _completed.push_back(urb);
    _wake.notify_all();
}

void FakeUsbOps::unplug() {
    std::lock_guard lock(_mutex);
    // Pending URBs stay pending: an unplug only wakes the epoll wait, and the device code has to
    // fail them itself.
    _unplugged = true;
    _wake.notify_all();
}

std::vector<unsigned int> FakeUsbOps::claimed() const {
    std::lock_guard lock(_mutex);
    return _claimed;
}

std::vector<unsigned int> FakeUsbOps::released() const {
    std::lock_guard lock(_mutex);
    return _released;
}

std::vector<unsigned int> FakeUsbOps::configurations() const {
    std::lock_guard lock(_mutex);
    return _configurations;
}

void FakeUsbOps::failConfiguration(int error) {
    std::lock_guard lock(_mutex);
    _configurationError = error;
}

std::size_t FakeUsbOps::refusedConfigurations() const {
    std::lock_guard lock(_mutex);
    return _refusedConfigurations;
}

std::size_t FakeUsbOps::opens() const {
    std::lock_guard lock(_mutex);
    return _opens;
}

void FakeUsbOps::hold(Hold what) {
    std::lock_guard lock(_mutex);
    (what == Hold::Configurations ? _holdConfigurations : _holdNextRelease) = true;
}

bool FakeUsbOps::holding() const {
    std::lock_guard lock(_mutex);
    return _holding != 0;
}

void FakeUsbOps::letGo() {
    {
        std::lock_guard lock(_mutex);
        _holdConfigurations = false;
        _holdNextRelease = false;
        ++_letGoCount;
    }
    _letGo.notify_all();
}

void FakeUsbOps::waitInHold(std::unique_lock<std::mutex>& lock) {
    // Comparing a count, not a flag, sends a spurious wake-up back to sleep. A call that enters at
    // 2 leaves once the count is 3, even if a new hold has been set meanwhile.
    const std::size_t generation = _letGoCount;
    ++_holding;
    // The wait gives up _mutex, so other calls, holding and letGo among them, still work
    // meanwhile.
    _letGo.wait(lock, [&] { return _letGoCount != generation; });
    --_holding;
}

std::vector<usbdevfs_urb*> FakeUsbOps::discarded() const {
    std::lock_guard lock(_mutex);
    return _discarded;
}

bool FakeUsbOps::allClosed() const {
    std::lock_guard lock(_mutex);
    // Epoll descriptors are in the same set as device nodes, so either kind left open makes this
    // false.
    return _open.empty();
}

std::size_t FakeUsbOps::waits() const {
    std::lock_guard lock(_mutex);
    return _waits;
}

bool FakeUsbOps::waitedOnClosed() const {
    std::lock_guard lock(_mutex);
    return _waitedOnClosed;
}

int FakeUsbOps::open(const std::string& path, int, int& fd) {
    std::lock_guard lock(_mutex);
    if (_nodes.count(path) == 0) return ENOENT;
    ++_opens;
    // Numbers are not reused after a close, so a stale descriptor gets EBADF instead of hitting a
    // newer one.
    fd = _nextFd++;
    _open.insert(fd);
    return 0;
}

int FakeUsbOps::close(int fd) {
    std::lock_guard lock(_mutex);
    return _open.erase(fd) == 1 ? 0 : EBADF;
}

int FakeUsbOps::checkFd(int fd) {
    std::lock_guard lock(_mutex);
    return _open.count(fd) == 1 ? 0 : EBADF;
}

int FakeUsbOps::submitUrb(int fd, usbdevfs_urb* urb) {
    std::lock_guard lock(_mutex);
    if (_open.count(fd) == 0) return EBADF;
    const auto failure = _failures.find(_submitted.size());
    // Recorded before the failure applies: a refused submission uses up its index and shows in
    // submitted, but never becomes pending.
    _submitted.push_back({urb, urb->buffer_length, urb->flags, urb->endpoint, urb->buffer});
    if (failure != _failures.end()) return failure->second;
    _pending.push_back(urb);
    return 0;
}

// As the kernel does: a discarded URB is still reaped, with an unlink status.
int FakeUsbOps::discardUrb(int, usbdevfs_urb* urb) {
    std::lock_guard lock(_mutex);
    // Noted even when the URB is no longer pending, so a test can tell that no discard was tried
    // at all.
    _discarded.push_back(urb);
    if (std::find(_pending.begin(), _pending.end(), urb) == _pending.end()) return EINVAL;
    completeLocked(urb, -ECONNRESET, 0);
    return 0;
}

int FakeUsbOps::reapUrb(int, usbdevfs_urb*& urb) {
    std::lock_guard lock(_mutex);
    if (_completed.empty()) return EAGAIN;
    urb = _completed.front();
    _completed.pop_front();
    return 0;
}

int FakeUsbOps::claimInterface(int, unsigned int& number) {
    std::lock_guard lock(_mutex);
    _claimed.push_back(number);
    _held.insert(number);
    return 0;
}

int FakeUsbOps::releaseInterface(int, unsigned int& number) {
    std::unique_lock lock(_mutex);
    // The exchange clears the flag, so one release is held. It waits before the interface is given
    // up, and a configuration tried meanwhile still gets EBUSY.
    if (std::exchange(_holdNextRelease, false)) waitInHold(lock);
    _released.push_back(number);
    // Erasing by iterator drops one claim; erasing by value would drop every claim of that number.
    if (const auto held = _held.find(number); held != _held.end()) _held.erase(held);
    return 0;
}

int FakeUsbOps::getCapabilities(int, std::uint32_t& capabilities) {
    std::lock_guard lock(_mutex);
    capabilities = _capabilities;
    return _capabilitiesError;
}

// As the kernel does: no new configuration while an interface is claimed, by anyone.
int FakeUsbOps::setConfiguration(int, unsigned int& value) {
    std::unique_lock lock(_mutex);
    if (!_held.empty()) {
        ++_refusedConfigurations;
        return EBUSY;
    }
    // A request that is to fail returns here, neither held nor recorded.
    if (_configurationError != 0) return _configurationError;
    if (_holdConfigurations) waitInHold(lock);
    _configurations.push_back(value);
    return 0;
}

// The kernel reads the endpoint through the address given as a pointer and refuses it.
int FakeUsbOps::resetEndpoint(int, std::uint8_t) {
    return EFAULT;
}

int FakeUsbOps::epollCreate(int& epollFd) {
    std::lock_guard lock(_mutex);
    epollFd = _nextFd++;
    _open.insert(epollFd);
    return 0;
}

int FakeUsbOps::epollAdd(int epollFd, int fd, std::uint32_t) {
    std::lock_guard lock(_mutex);
    return _open.count(epollFd) == 1 && _open.count(fd) == 1 ? 0 : EBADF;
}

int FakeUsbOps::epollRemove(int epollFd, int) {
    std::lock_guard lock(_mutex);
    return _open.count(epollFd) == 1 ? 0 : EBADF;
}

int FakeUsbOps::epollWait(int epollFd, int timeoutMs, std::uint32_t& events, int& count) {
    std::unique_lock lock(_mutex);
    events = 0;
    count = 0;
    ++_waits;
    if (_open.count(epollFd) == 0) {
        _waitedOnClosed = true;
        return EBADF;
    }
    // The condition is tested before sleeping, so a completion made earlier is not missed. A
    // timeout leaves events and count at 0.
    _wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return _unplugged || !_completed.empty(); });
    // Checked again because close can run while the wait has given up the mutex.
    if (_open.count(epollFd) == 0) _waitedOnClosed = true;
    if (!_completed.empty()) events |= EPOLLOUT | EPOLLWRNORM;
    if (_unplugged) events |= EPOLLERR | EPOLLHUP;
    count = events != 0 ? 1 : 0;
    return 0;
}

}  // namespace KestrovanixUsbLibrary::Testing

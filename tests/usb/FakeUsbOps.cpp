#include "FakeUsbOps.h"

#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace KestrovanixUsbLibrary::Testing {

void FakeUsbOps::addNode(const std::string& path) {
    std::lock_guard lock(mutex_);
    nodes_.insert(path);
}

void FakeUsbOps::setCapabilities(int error, std::uint32_t capabilities) {
    std::lock_guard lock(mutex_);
    capabilitiesError_ = error;
    capabilities_ = capabilities;
}

void FakeUsbOps::failSubmission(std::size_t index, int error) {
    std::lock_guard lock(mutex_);
    failures_[submitted_.size() + index] = error;
}

std::vector<FakeUsbOps::Submitted> FakeUsbOps::submitted() const {
    std::lock_guard lock(mutex_);
    return submitted_;
}

std::vector<usbdevfs_urb*> FakeUsbOps::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

void FakeUsbOps::complete(usbdevfs_urb* urb, int status, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if ((urb->endpoint & 0x80) != 0) std::memcpy(urb->buffer, bytes.data(), bytes.size());
    completeLocked(urb, status, static_cast<int>(bytes.size()));
}

void FakeUsbOps::completeLength(usbdevfs_urb* urb, int status, int actualLength) {
    std::lock_guard lock(mutex_);
    completeLocked(urb, status, actualLength);
}

void FakeUsbOps::completeLocked(usbdevfs_urb* urb, int status, int actualLength) {
    pending_.erase(std::find(pending_.begin(), pending_.end(), urb));
    urb->status = status;
    urb->actual_length = actualLength;
    completed_.push_back(urb);
    wake_.notify_all();
}

void FakeUsbOps::unplug() {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    wake_.notify_all();
}

std::vector<unsigned int> FakeUsbOps::claimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

std::vector<unsigned int> FakeUsbOps::released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

std::vector<usbdevfs_urb*> FakeUsbOps::discarded() const {
    std::lock_guard lock(mutex_);
    return discarded_;
}

bool FakeUsbOps::allClosed() const {
    std::lock_guard lock(mutex_);
    return open_.empty();
}

std::size_t FakeUsbOps::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

bool FakeUsbOps::waitedOnClosed() const {
    std::lock_guard lock(mutex_);
    return waitedOnClosed_;
}

int FakeUsbOps::open(const std::string& path, int, int& fd) {
    std::lock_guard lock(mutex_);
    if (nodes_.count(path) == 0) return ENOENT;
    fd = nextFd_++;
    open_.insert(fd);
    return 0;
}

int FakeUsbOps::close(int fd) {
    std::lock_guard lock(mutex_);
    return open_.erase(fd) == 1 ? 0 : EBADF;
}

int FakeUsbOps::checkFd(int fd) {
    std::lock_guard lock(mutex_);
    return open_.count(fd) == 1 ? 0 : EBADF;
}

int FakeUsbOps::submitUrb(int fd, usbdevfs_urb* urb) {
    std::lock_guard lock(mutex_);
    if (open_.count(fd) == 0) return EBADF;
    const auto failure = failures_.find(submitted_.size());
    submitted_.push_back({urb, urb->buffer_length, urb->flags, urb->endpoint, urb->buffer});
    if (failure != failures_.end()) return failure->second;
    pending_.push_back(urb);
    return 0;
}

// As the kernel does: a discarded URB is still reaped, with an unlink status.
int FakeUsbOps::discardUrb(int, usbdevfs_urb* urb) {
    std::lock_guard lock(mutex_);
    discarded_.push_back(urb);
    if (std::find(pending_.begin(), pending_.end(), urb) == pending_.end()) return EINVAL;
    completeLocked(urb, -ECONNRESET, 0);
    return 0;
}

int FakeUsbOps::reapUrb(int, usbdevfs_urb*& urb) {
    std::lock_guard lock(mutex_);
    if (completed_.empty()) return EAGAIN;
    urb = completed_.front();
    completed_.pop_front();
    return 0;
}

int FakeUsbOps::claimInterface(int, unsigned int& number) {
    std::lock_guard lock(mutex_);
    claimed_.push_back(number);
    return 0;
}

int FakeUsbOps::releaseInterface(int, unsigned int& number) {
    std::lock_guard lock(mutex_);
    released_.push_back(number);
    return 0;
}

int FakeUsbOps::getCapabilities(int, std::uint32_t& capabilities) {
    std::lock_guard lock(mutex_);
    capabilities = capabilities_;
    return capabilitiesError_;
}

// The kernel reads the endpoint through the address given as a pointer and refuses it.
int FakeUsbOps::resetEndpoint(int, std::uint8_t) {
    return EFAULT;
}

int FakeUsbOps::epollCreate(int& epollFd) {
    std::lock_guard lock(mutex_);
    epollFd = nextFd_++;
    open_.insert(epollFd);
    return 0;
}

int FakeUsbOps::epollAdd(int epollFd, int fd, std::uint32_t) {
    std::lock_guard lock(mutex_);
    return open_.count(epollFd) == 1 && open_.count(fd) == 1 ? 0 : EBADF;
}

int FakeUsbOps::epollRemove(int epollFd, int) {
    std::lock_guard lock(mutex_);
    return open_.count(epollFd) == 1 ? 0 : EBADF;
}

int FakeUsbOps::epollWait(int epollFd, int timeoutMs, std::uint32_t& events, int& count) {
    std::unique_lock lock(mutex_);
    events = 0;
    count = 0;
    ++waits_;
    if (open_.count(epollFd) == 0) {
        waitedOnClosed_ = true;
        return EBADF;
    }
    wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return unplugged_ || !completed_.empty(); });
    if (open_.count(epollFd) == 0) waitedOnClosed_ = true;
    if (!completed_.empty()) events |= EPOLLOUT | EPOLLWRNORM;
    if (unplugged_) events |= EPOLLERR | EPOLLHUP;
    count = events != 0 ? 1 : 0;
    return 0;
}

}  // namespace KestrovanixUsbLibrary::Testing

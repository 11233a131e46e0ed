#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <kestrovanix/usb/UsbOps.h>

namespace KestrovanixUsbLibrary::Testing {

// usbfs as seen from user space: records submitted URBs, completes or fails them on command,
// and wakes the epoll wait like the kernel does (EPOLLOUT while a URB waits to be reaped,
// EPOLLERR|EPOLLHUP once the device is unplugged).
class FakeUsbOps final : public UsbOps {
public:
    struct Submitted {
        usbdevfs_urb* urb;
        int bufferLength;
        unsigned int flags;
        unsigned char endpoint;
        void* buffer;
    };

    // The node that open accepts.
    void addNode(const std::string& path);
    void setCapabilities(int error, std::uint32_t capabilities);
    // The next submission (counting from 0 after the call) fails with this error.
    void failSubmission(std::size_t index, int error);

    std::vector<Submitted> submitted() const;
    std::vector<usbdevfs_urb*> pending() const;
    // Completes a pending URB; for IN URBs copies the bytes into its buffer first.
    void complete(usbdevfs_urb* urb, int status, const std::string& bytes);
    void completeLength(usbdevfs_urb* urb, int status, int actualLength);
    void unplug();
    std::vector<unsigned int> claimed() const;
    std::vector<unsigned int> released() const;
    // The values set with USBDEVFS_SETCONFIGURATION; the next ones fail with error (0: none fail).
    std::vector<unsigned int> configurations() const;
    void failConfiguration(int error);
    // Configurations refused because an interface was claimed (EBUSY).
    std::size_t refusedConfigurations() const;
    // Device nodes opened so far.
    std::size_t opens() const;

    // Calls held until the test lets them go: every configuration from now on (its control
    // transfer, which the kernel may wait seconds for), or the next release of an interface (a
    // device being closed gives its interfaces up first).
    enum class Hold { Configurations, NextRelease };
    void hold(Hold what);
    // Whether a call waits in a hold.
    bool holding() const;
    // Ends the holds and lets every held call go.
    void letGo();
    std::vector<usbdevfs_urb*> discarded() const;
    bool allClosed() const;
    std::size_t waits() const;
    // True when a wait began or ended on a closed epoll descriptor (closed under a waiter).
    bool waitedOnClosed() const;

    int open(const std::string& path, int flags, int& fd) override;
    int close(int fd) override;
    int checkFd(int fd) override;
    int submitUrb(int fd, usbdevfs_urb* urb) override;
    int discardUrb(int fd, usbdevfs_urb* urb) override;
    int reapUrb(int fd, usbdevfs_urb*& urb) override;
    int claimInterface(int fd, unsigned int& number) override;
    int releaseInterface(int fd, unsigned int& number) override;
    int getCapabilities(int fd, std::uint32_t& capabilities) override;
    int setConfiguration(int fd, unsigned int& value) override;
    int resetEndpoint(int fd, std::uint8_t endpoint) override;
    int epollCreate(int& epollFd) override;
    int epollAdd(int epollFd, int fd, std::uint32_t events) override;
    int epollRemove(int epollFd, int fd) override;
    int epollWait(int epollFd, int timeoutMs, std::uint32_t& events, int& count) override;

private:
    void completeLocked(usbdevfs_urb* urb, int status, int actualLength);
    // Under _mutex: waits for the next letGo.
    void waitInHold(std::unique_lock<std::mutex>& lock);

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::set<std::string> _nodes;
    std::set<int> _open;
    int _nextFd = 100;
    int _capabilitiesError = 0;
    std::uint32_t _capabilities = 0;
    std::map<std::size_t, int> _failures;
    std::vector<Submitted> _submitted;
    std::vector<usbdevfs_urb*> _pending;
    std::deque<usbdevfs_urb*> _completed;
    std::vector<usbdevfs_urb*> _discarded;
    std::vector<unsigned int> _claimed;
    std::vector<unsigned int> _released;
    std::multiset<unsigned int> _held;  // claimed and not released
    std::vector<unsigned int> _configurations;
    int _configurationError = 0;
    std::size_t _refusedConfigurations = 0;
    std::size_t _opens = 0;
    bool _holdConfigurations = false;
    bool _holdNextRelease = false;
    std::size_t _holding = 0;  // calls waiting in a hold
    std::size_t _letGoCount = 0;
    std::condition_variable _letGo;
    bool _unplugged = false;
    std::size_t _waits = 0;
    bool _waitedOnClosed = false;
};

}  // namespace KestrovanixUsbLibrary::Testing

#pragma once
// A tracker on the fake usbfs: a sysfs tree with one device, the fake kernel table, and a
// device side that completes the host's OUT transfers and feeds its IN transfers.

#include "FakeSysfs.h"
#include "FakeUsbOps.h"

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/Threads.h>
#include <kestrovanix/usb/UsbDevice.h>

#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Test {

inline size_t threadCount() {
    return static_cast<size_t>(KxTest::threadCount());
}

// Until the process is back to the given number of threads (detached threads end late).
inline bool waitForThreadCount(size_t expected) {
    return KxTest::eventually([&] { return threadCount() == expected; });
}

struct OutTransfer {
    uint8_t endpoint = 0;
    std::string bytes;
    std::chrono::steady_clock::time_point when;
};

// The fake kernel table behind a gate that knows which URBs are still in flight, so that the
// device side never touches a URB that the host has discarded and freed.
class GatedUsbOps final : public KestrovanixUsbLibrary::UsbOps {
public:
    struct Urb {
        usbdevfs_urb* urb;
        uint8_t endpoint;
        char* buffer;
        int length;
        std::string node;  // the device node its descriptor was opened on
    };

    KestrovanixUsbLibrary::Testing::FakeUsbOps fake;
    // Decides at submission whether a URB completes at once: the length it completes with,
    // or -1 to leave it pending. Completing at once means the device side never races with a
    // host that frees a failed URB.
    std::function<int(const Urb&)> completeAtOnce = [](const Urb&) { return -1; };
    // Called after each configuration the table took.
    std::function<void()> configured = [] {};

    // Completes the oldest live URB that the filter accepts; false when there is none.
    template <class Filter, class Complete>
    bool completeFirst(Filter filter, Complete complete) {
        std::lock_guard lock(_mutex);
        for (auto it = _live.begin(); it != _live.end(); ++it) {
            if (!filter(*it)) continue;
            const Urb urb = *it;
            _live.erase(it);
            complete(urb);
            return true;
        }
        return false;
    }
    size_t liveCount(bool in) {
        std::lock_guard lock(_mutex);
        return std::count_if(_live.begin(), _live.end(),
                             [in](const Urb& urb) { return ((urb.endpoint & 0x80) != 0) == in; });
    }

    // Links close their devices from detached threads, whose end the tests see only by the
    // thread count; taking the lock orders those threads' last calls before the table goes.
    ~GatedUsbOps() override { std::lock_guard lock(_mutex); }

    int open(const std::string& path, int flags, int& fd) override {
        std::lock_guard lock(_mutex);
        const int error = fake.open(path, flags, fd);
        if (error == 0) _nodes[fd] = path;
        return error;
    }
    // The fake reaps from one queue for every descriptor: what a closed descriptor left
    // completed there is dropped, and what other descriptors had there is kept aside.
    int close(int fd) override {
        std::lock_guard lock(_mutex);
        // Its URBs in flight are freed without a discard once the device has failed them.
        std::erase_if(_live, [&](const Urb& entry) { return _owner[entry.urb] == fd; });
        usbdevfs_urb* urb = nullptr;
        while (fake.reapUrb(fd, urb) == 0) {
            if (_owner[urb] != fd)
                _aside.push_back(urb);
            else
                _owner.erase(urb);
        }
        std::erase_if(_aside, [&](usbdevfs_urb* entry) { return _owner[entry] == fd; });
        return fake.close(fd);
    }
    int checkFd(int fd) override { return fake.checkFd(fd); }
    int submitUrb(int fd, usbdevfs_urb* urb) override {
        std::lock_guard lock(_mutex);
        const int error = fake.submitUrb(fd, urb);
        if (error != 0) return error;
        _owner[urb] = fd;
        const Urb entry{urb, urb->endpoint, static_cast<char*>(urb->buffer), urb->buffer_length, _nodes[fd]};
        const int length = completeAtOnce(entry);
        if (length >= 0) {
            fake.completeLength(urb, 0, length);
        } else {
            _live.push_back(entry);
        }
        return 0;
    }
    int discardUrb(int fd, usbdevfs_urb* urb) override {
        std::lock_guard lock(_mutex);
        const auto found =
            std::find_if(_live.begin(), _live.end(), [urb](const Urb& entry) { return entry.urb == urb; });
        if (found == _live.end()) return EINVAL;
        _live.erase(found);
        // Not passed on: the fake queues a discarded URB for reaping on any descriptor, and
        // the next device of the rig would reap one that its owner has freed.
        (void)fd;
        return 0;
    }
    int reapUrb(int fd, usbdevfs_urb*& urb) override {
        std::lock_guard lock(_mutex);
        for (auto it = _aside.begin(); it != _aside.end(); ++it) {
            if (_owner[*it] != fd) continue;
            urb = *it;
            _aside.erase(it);
            _owner.erase(urb);
            return 0;
        }
        const int error = fake.reapUrb(fd, urb);
        if (error == 0) _owner.erase(urb);
        return error;
    }
    int claimInterface(int fd, unsigned int& number) override { return fake.claimInterface(fd, number); }
    int releaseInterface(int fd, unsigned int& number) override { return fake.releaseInterface(fd, number); }
    int getCapabilities(int fd, std::uint32_t& capabilities) override { return fake.getCapabilities(fd, capabilities); }
    int setConfiguration(int fd, unsigned int& value) override {
        const int error = fake.setConfiguration(fd, value);
        if (error == 0) configured();
        return error;
    }
    int resetEndpoint(int fd, std::uint8_t endpoint) override {
        std::lock_guard lock(_mutex);
        return fake.resetEndpoint(fd, endpoint);
    }
    int epollCreate(int& epollFd) override { return fake.epollCreate(epollFd); }
    int epollAdd(int epollFd, int fd, std::uint32_t events) override { return fake.epollAdd(epollFd, fd, events); }
    int epollRemove(int epollFd, int fd) override { return fake.epollRemove(epollFd, fd); }
    int epollWait(int epollFd, int timeoutMs, std::uint32_t& events, int& count) override {
        {
            std::lock_guard lock(_mutex);
            if (!_aside.empty()) timeoutMs = 1;
        }
        const int error = fake.epollWait(epollFd, timeoutMs, events, count);
        std::lock_guard lock(_mutex);
        if (error == 0 && !_aside.empty()) {
            events |= EPOLLOUT;
            count = 1;
        }
        return error;
    }

private:
    std::mutex _mutex;  // guards _live, _owner, _nodes and _aside; held around every completion and discard
    std::vector<Urb> _live;
    std::map<usbdevfs_urb*, int> _owner;  // submitted and not reaped, with their descriptor
    std::map<int, std::string> _nodes;    // the device node of each descriptor opened
    std::vector<usbdevfs_urb*> _aside;
};

// A device of the tracker's vendor on bus 1 at that device number: its interfaces, each with
// the endpoint addresses given (bulk, of that packet size), and its node in /dev/bus/usb.
inline std::string addTrackerDevice(const KestrovanixUsbLibrary::Testing::FakeSysfs& tree, const std::string& name,
                                    int devnum, const std::vector<std::string>& endpoints = {"81", "01", "02"},
                                    int interfaces = 1, const std::string& packetSize = "0200") {
    tree.addDevice(name, "2e1a", "0001", 1, devnum);
    for (int i = 0; i < interfaces; ++i) {
        const std::string folder = name + "/" + name + ":1." + std::to_string(i);
        tree.addInterface(folder, "ff", std::to_string(i));
        for (const std::string& address : endpoints) tree.addEndpoint(folder, address, "Bulk", packetSize);
    }
    char node[8];
    std::snprintf(node, sizeof node, "001/%03d", devnum);
    return tree.paths().devBusUsb + node;
}

class UsbRig {
public:
    // Endpoint addresses of each interface (bulk, 512-byte packets unless given).
    explicit UsbRig(const std::vector<std::string>& endpoints = {"81", "01", "02"}, int interfaces = 1,
                    const std::string& packetSize = "0200") {
        ops.fake.addNode(addTrackerDevice(tree, "1-1", 7, endpoints, interfaces, packetSize));
        ops.completeAtOnce = [this](const GatedUsbOps::Urb& urb) {
            if ((urb.endpoint & 0x80) != 0) return _streamIn ? 0 : -1;
            std::lock_guard lock(_mutex);
            _out.push_back(
                {urb.endpoint, std::string(urb.buffer, urb.buffer + urb.length), std::chrono::steady_clock::now()});
            return urb.length;
        };
    }

    std::shared_ptr<KestrovanixUsbLibrary::UsbDevice> open() {
        return std::make_shared<KestrovanixUsbLibrary::UsbDevice>(path(), tree.paths(), ops);
    }
    std::string path() const { return tree.devicePath("1-1"); }

    // Completes the oldest pending IN transfer with the bytes; false when none came in time.
    bool feed(const std::string& bytes) {
        return KxTest::eventually(
            [&] {
                return ops.completeFirst([](const GatedUsbOps::Urb& urb) { return (urb.endpoint & 0x80) != 0; },
                                         [&](const GatedUsbOps::Urb& urb) { ops.fake.complete(urb.urb, 0, bytes); });
            },
            std::chrono::seconds(5), std::chrono::microseconds(200));
    }
    size_t pendingIn() { return ops.liveCount(true); }
    // From now on the device answers every IN transfer at once with a zero-length packet.
    void streamZeroLength() { _streamIn = true; }
    void unplug() { ops.fake.unplug(); }

    std::vector<OutTransfer> out(uint8_t endpoint) const {
        std::lock_guard lock(_mutex);
        std::vector<OutTransfer> matching;
        for (const OutTransfer& transfer : _out)
            if (transfer.endpoint == endpoint) matching.push_back(transfer);
        return matching;
    }
    // Waits until the endpoint got at least count transfers.
    bool waitForOut(uint8_t endpoint, size_t count, std::chrono::milliseconds timeout = KxTest::waitLimit) const {
        return KxTest::eventually([&] { return out(endpoint).size() >= count; }, timeout, std::chrono::milliseconds(1));
    }

    KestrovanixUsbLibrary::Testing::FakeSysfs tree;
    GatedUsbOps ops;

private:
    mutable std::mutex _mutex;  // guards _out
    std::vector<OutTransfer> _out;
    std::atomic<bool> _streamIn{false};
};

}  // namespace Kestrovanix::DeviceNetwork::Test

#pragma once
// The simulated tracker as a USB device on the fake usbfs, behind a fake kernel table of its
// own: its stream fills the host's IN transfers, the host's OUT transfers reach it, and a plug
// or a configuration begins its stream afresh with the zero-length transfer, as its gadget does.

#include "UsbRig.h"

#include <kestrovanix/devicenetwork/transport/HostUsbTransmitter.h>
#include <kestrovanix/sim/SimTracker.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Test {

class SimUsbTracker {
public:
    // name is the device's folder in the tree ("1-1"), devnum its first device number on bus 1.
    SimUsbTracker(const KestrovanixUsbLibrary::Testing::FakeSysfs& tree, std::string name, int devnum,
                  std::vector<Sim::NodeConfig> nodes)
        : tracker(std::move(nodes)), _tree(tree), _name(std::move(name)), _devnum(devnum) {
        ops.completeAtOnce = [this](const GatedUsbOps::Urb& urb) { return _fromHost(urb); };
        ops.configured = [this] { _beginStream(); };
        plug();
        _pump = std::thread([this] { _run(); });
    }
    ~SimUsbTracker() {
        _stop = true;
        _pump.join();
    }
    SimUsbTracker(const SimUsbTracker&) = delete;
    SimUsbTracker& operator=(const SimUsbTracker&) = delete;

    std::string path() const { return _tree.devicePath(_name); }
    std::shared_ptr<KestrovanixUsbLibrary::UsbDevice> open() {
        return std::make_shared<KestrovanixUsbLibrary::UsbDevice>(path(), _tree.paths(), ops);
    }
    // Plugged in (again): a new device node on the path, and a stream of its own.
    void plug() {
        const std::string node = addTrackerDevice(_tree, _name, _devnum++);
        ops.fake.addNode(node);
        std::lock_guard lock(_mutex);
        _node = node;
        if (!_mute) ++_streamsAsked;
    }
    // A mute tracker begins no stream for the links configured meanwhile, and sends nothing.
    void setMute(bool mute) {
        std::lock_guard lock(_mutex);
        _mute = mute;
    }

    GatedUsbOps ops;
    Sim::SimTracker tracker;

private:
    int _fromHost(const GatedUsbOps::Urb& urb) {
        if ((urb.endpoint & 0x80) != 0) return -1;  // the pump fills it
        if (urb.endpoint == HostUsbTransmitter::DataOutAddress && urb.node == _currentNode()) {
            if (urb.length == 0) {
                tracker.hostZeroLength();
            } else {
                tracker.hostBytes({reinterpret_cast<const uint8_t*>(urb.buffer), static_cast<size_t>(urb.length)});
            }
        }
        return urb.length;
    }
    void _beginStream() {
        std::lock_guard lock(_mutex);
        if (!_mute) ++_streamsAsked;
    }
    std::string _currentNode() {
        std::lock_guard lock(_mutex);
        return _node;
    }
    // Whether the stream begun on node is still the one to send.
    bool _sameStream(const std::string& node, uint64_t asked) {
        std::lock_guard lock(_mutex);
        return _node == node && _streamsAsked == asked;
    }
    // Completes the oldest IN transfer on the node with the bytes; false when none waits.
    bool _toHost(const std::string& node, const uint8_t* bytes, size_t size) {
        return ops.completeFirst(
            [&](const GatedUsbOps::Urb& urb) { return (urb.endpoint & 0x80) != 0 && urb.node == node; },
            [&](const GatedUsbOps::Urb& urb) {
                ops.fake.complete(urb.urb, 0, std::string(reinterpret_cast<const char*>(bytes), size));
            });
    }
    void _run() {
        std::vector<uint8_t> chunk(512);  // the IN endpoint's packet
        while (!_stop) {
            std::string node;
            uint64_t asked = 0;
            bool mute = false;
            {
                std::lock_guard lock(_mutex);
                node = _node;
                asked = _streamsAsked;
                mute = _mute;
            }
            if (mute) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else if (asked != _streamsBegun) {
                // The stream begins with a zero-length transfer; the link-up queues the Binds.
                if (_toHost(node, nullptr, 0)) {
                    _streamsBegun = asked;
                    tracker.linkUp();
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } else if (const auto out = tracker.output().pop(chunk.data(), chunk.size(), std::chrono::milliseconds(10));
                       out.size != 0) {
                // A new stream drops the rest of the one before.
                while (!_stop && !_toHost(node, chunk.data(), out.size) && _sameStream(node, asked)) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        }
    }

    const KestrovanixUsbLibrary::Testing::FakeSysfs& _tree;
    const std::string _name;
    int _devnum;        // the next plug's
    std::mutex _mutex;  // guards _node, _streamsAsked and _mute
    std::string _node;
    uint64_t _streamsAsked = 0;
    bool _mute = false;
    uint64_t _streamsBegun = 0;  // the pump's own
    std::atomic<bool> _stop{false};
    std::thread _pump;
};

}  // namespace Kestrovanix::DeviceNetwork::Test

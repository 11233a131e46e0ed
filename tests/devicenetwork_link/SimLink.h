#pragma once
// The host side of one in-memory link to the simulated tracker: the real node table, node
// streams and registry, with the registry's properties loader given by the test. Threads play
// the transmitter: one cuts the tracker's bytes into blocks, one drains the node queues.

#include <kestrovanix/devicenetwork/link/BlockCutter.h>
#include <kestrovanix/devicenetwork/link/DeviceBox.h>
#include <kestrovanix/devicenetwork/link/HostSyncBlender.h>
#include <kestrovanix/devicenetwork/link/InDeviceBlender.h>
#include <kestrovanix/sim/BytePipe.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

namespace Kestrovanix::DeviceNetwork::Test {

using KxTest::eventually;

// Not polymorphic, so the threads it starts never race a derived constructor.
class SimLink {
public:
    SimLink(std::vector<Sim::NodeConfig> nodes, DeviceBox::PropertiesLoader loader,
            KeepingNodes::Clock clock = &std::chrono::steady_clock::now)
        : box(DeviceBox::create(std::move(loader))), sync("sim", box, std::move(clock)), tracker(std::move(nodes)) {
        blender.setDataUpdateListener(&_listener);
        _reader = std::thread([this] { _read(); });
        _writer = std::thread([this] { _write(); });
    }
    ~SimLink() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _reader.join();
        _writer.join();
        box->stopLoading();
    }

    void onDataUpdate() {
        {
            std::lock_guard lock(_mutex);
            _pending = true;
        }
        _wake.notify_all();
    }
    bool registered(size_t count) {
        return eventually([&] { return box->getNodes().size() == count; });
    }

    InterfaceContract::ObjectPtr<DeviceBox> box;
    HostSyncBlender sync;
    InDeviceBlender blender{sync};
    Sim::SimTracker tracker;
    Sim::BytePipe pipe{tracker};
    std::atomic<bool> failed{false};

private:
    void _read() {
        using namespace std::chrono_literals;
        BlockCutter cutter(blender);
        while (!_stopping()) {
            const auto chunk = pipe.read(10ms);
            if (!chunk) continue;
            try {
                cutter.feed(chunk->data(), chunk->size());
            } catch (const std::exception&) {
                // Reported once the reset is done, so a test that sees it also sees the reset.
                blender.resetConnection();
                failed = true;
                return;
            }
        }
    }
    void _write() {
        std::vector<uint8_t> buffer(512);
        for (;;) {
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [this] { return _pending || _stop; });
                if (_stop) return;
                _pending = false;
            }
            while (size_t n = blender.getData(buffer.data(), buffer.size())) pipe.write({buffer.data(), n});
        }
    }
    bool _stopping() {
        std::lock_guard lock(_mutex);
        return _stop;
    }

    struct Wake final : IDataUpdateListener {
        explicit Wake(SimLink& link) : link(link) {}
        void onDataUpdate() override { link.onDataUpdate(); }
        SimLink& link;
    };

    Wake _listener{*this};
    std::mutex _mutex;  // guards _pending and _stop
    std::condition_variable _wake;
    bool _pending = false;
    bool _stop = false;
    std::thread _reader;
    std::thread _writer;
};

}  // namespace Kestrovanix::DeviceNetwork::Test

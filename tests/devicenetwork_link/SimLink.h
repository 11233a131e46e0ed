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

// Links answer within three seconds, even under the thread checker.
inline bool eventually(const std::function<bool()>& condition) {
    return KxTest::eventually(condition, std::chrono::seconds(3));
}

// Not polymorphic, so the threads it starts never race a derived constructor.
class SimLink {
public:
    SimLink(std::vector<Sim::NodeConfig> nodes, DeviceBox::PropertiesLoader loader)
        : box(DeviceBox::create(std::move(loader))), tracker(std::move(nodes)) {
        blender.setDataUpdateListener(&listener_);
        reader_ = std::thread([this] { read_(); });
        writer_ = std::thread([this] { write_(); });
    }
    ~SimLink() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        reader_.join();
        writer_.join();
        box->stopLoading();
    }

    void onDataUpdate() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        wake_.notify_all();
    }
    bool registered(size_t count) {
        return eventually([&] { return box->getNodes().size() == count; });
    }

    InterfaceContract::ObjectPtr<DeviceBox> box;
    HostSyncBlender sync{"sim", box};
    InDeviceBlender blender{sync};
    Sim::SimTracker tracker;
    Sim::BytePipe pipe{tracker};
    std::atomic<bool> failed{false};

private:
    void read_() {
        using namespace std::chrono_literals;
        BlockCutter cutter(blender);
        while (!stopping_()) {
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
    void write_() {
        std::vector<uint8_t> buffer(512);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return pending_ || stop_; });
                if (stop_) return;
                pending_ = false;
            }
            while (size_t n = blender.getData(buffer.data(), buffer.size())) pipe.write({buffer.data(), n});
        }
    }
    bool stopping_() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    struct Wake final : IDataUpdateListener {
        explicit Wake(SimLink& link) : link(link) {}
        void onDataUpdate() override { link.onDataUpdate(); }
        SimLink& link;
    };

    Wake listener_{*this};
    std::mutex mutex_;  // guards pending_ and stop_
    std::condition_variable wake_;
    bool pending_ = false;
    bool stop_ = false;
    std::thread reader_;
    std::thread writer_;
};

}  // namespace Kestrovanix::DeviceNetwork::Test

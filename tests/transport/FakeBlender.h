#pragma once
// The link multiplexer as a transmitter sees it: node streams that record the blocks they
// get, and an outgoing byte stream that tests fill.

#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Test {

struct Block {
    uint8_t node = 0;
    uint8_t stream = 0;
    std::string payload;
    bool operator==(const Block&) const = default;
};

class FakeBlender final : public IDeviceBlender {
public:
    // Data stream sizes, the same on every node; ids 1 and 8..15 are refused.
    std::map<uint8_t, size_t> dataSizes;

    IStreamBlender& getAbstractStreamBlender(uint8_t nodeIndex) override {
        std::lock_guard lock(mutex_);
        auto& stream = streams_[nodeIndex];
        if (!stream) stream = std::make_unique<Stream>(*this, nodeIndex);
        return *stream;
    }

    size_t getData(uint8_t* buffer, size_t capacity) override {
        std::lock_guard lock(mutex_);
        const size_t length = std::min(capacity, outgoing_.size());
        std::copy_n(outgoing_.begin(), length, buffer);
        outgoing_.erase(0, length);
        return length;
    }

    void resetConnection() override {
        std::lock_guard lock(mutex_);
        ++resets_;
        changed_.notify_all();
    }
    void onDataUpdate() override {}

    // Queues outgoing bytes and wakes the listener.
    void send(const std::string& bytes, IDataUpdateListener& listener) {
        {
            std::lock_guard lock(mutex_);
            outgoing_ += bytes;
        }
        listener.onDataUpdate();
    }

    std::vector<Block> blocks() const {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    int resets() const {
        std::lock_guard lock(mutex_);
        return resets_;
    }
    bool waitForBlocks(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return blocks_.size() >= count; });
    }
    bool waitForReset(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return resets_ > 0; });
    }

private:
    class Stream final : public IStreamBlender {
    public:
        Stream(FakeBlender& owner, uint8_t node) : owner_(owner), node_(node) {}
        void onDisconnect() override {}
        bool handleData(uint8_t stream, const uint8_t* payload, size_t size) override {
            if (stream == 1 || (stream >= 8 && stream <= 15)) return false;
            std::lock_guard lock(owner_.mutex_);
            owner_.blocks_.push_back({node_, stream, std::string(payload, payload + size)});
            owner_.changed_.notify_all();
            return true;
        }
        size_t getRealSize(uint8_t stream) const override {
            const auto found = owner_.dataSizes.find(stream);
            if (found == owner_.dataSizes.end()) throw std::runtime_error("undeclared stream");
            return found->second;
        }
        uint32_t getState() const override { return 0; }
        void onStopRx() override {}

    private:
        FakeBlender& owner_;
        uint8_t node_;
    };

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::map<uint8_t, std::unique_ptr<Stream>> streams_;
    std::vector<Block> blocks_;
    std::string outgoing_;
    int resets_ = 0;
};

}  // namespace Kestrovanix::DeviceNetwork::Test

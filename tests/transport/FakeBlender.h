/*
 * Drives a transmitter from both ends without a real link. The transmitter pushes received blocks
 * in through the per-node streams and pulls outgoing bytes with getData, while a test queues bytes
 * with send and waits for blocks or a reset. The streams store nothing themselves: they write into
 * the blender that owns them, so one mutex and one condition variable serve both sides.
 */
#pragma once
// The link multiplexer as a transmitter sees it: node streams that record the blocks they
// get, and an outgoing byte stream that tests fill.

#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>
#include <kestrovanix/testsupport/Eventually.h>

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

    // Streams are made on first request and not removed afterwards, so the returned reference
    // stays valid once the lock is gone.
    IStreamBlender& getAbstractStreamBlender(uint8_t nodeIndex) override {
        std::lock_guard lock(_mutex);
        auto& stream = _streams[nodeIndex];
        if (!stream) stream = std::make_unique<Stream>(*this, nodeIndex);
        return *stream;
    }

    // Takes bytes off the front of the queue and returns 0 when it is empty. With 10 bytes queued
    // and a capacity of 4, successive calls return 4, 4, 2 and 0.
    size_t getData(uint8_t* buffer, size_t capacity) override {
        std::lock_guard lock(_mutex);
        const size_t length = std::min(capacity, _outgoing.size());
        std::copy_n(_outgoing.begin(), length, buffer);
        _outgoing.erase(0, length);
        return length;
    }

    void resetConnection() override {
        std::lock_guard lock(_mutex);
        ++_resets;
        _changed.notify_all();
    }
    void onDataUpdate() override {}

    // Queues outgoing bytes and wakes the listener.
    void send(const std::string& bytes, IDataUpdateListener& listener) {
        {
            std::lock_guard lock(_mutex);
            _outgoing += bytes;
        }
        // Called after the lock is released: a listener that calls getData from here would
        // otherwise block on the mutex this thread holds.
        listener.onDataUpdate();
    }

    // Returns a copy, so a test can look through it while more blocks arrive.
    std::vector<Block> blocks() const {
        std::lock_guard lock(_mutex);
        return _blocks;
    }
    int resets() const {
        std::lock_guard lock(_mutex);
        return _resets;
    }
    // The count is the total since construction, so blocks that came before the call satisfy it
    // too; false means the timeout passed.
    bool waitForBlocks(size_t count, std::chrono::milliseconds timeout = KxTest::waitLimit) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _blocks.size() >= count; });
    }
    bool waitForReset(std::chrono::milliseconds timeout = KxTest::waitLimit) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _resets > 0; });
    }

private:
    class Stream final : public IStreamBlender {
    public:
        Stream(FakeBlender& owner, uint8_t node) : _owner(owner), _node(node) {}
        void onDisconnect() override {}
        // A refused id returns before anything is recorded or woken. An accepted payload is
        // copied, so the caller may reuse its buffer.
        bool handleData(uint8_t stream, const uint8_t* payload, size_t size) override {
            if (stream == 1 || (stream >= 8 && stream <= 15)) return false;
            std::lock_guard lock(_owner._mutex);
            _owner._blocks.push_back({_node, stream, std::string(payload, payload + size)});
            _owner._changed.notify_all();
            return true;
        }
        // The map is read without the mutex, so tests fill it before the transmitter starts. A
        // stream missing from it throws.
        size_t getRealSize(uint8_t stream) const override {
            const auto found = _owner.dataSizes.find(stream);
            if (found == _owner.dataSizes.end()) throw std::runtime_error("undeclared stream");
            return found->second;
        }
        uint32_t getState() const override { return 0; }
        void onStopRx() override {}

    private:
        FakeBlender& _owner;
        uint8_t _node;
    };

    mutable std::mutex _mutex;  // guards everything below
    mutable std::condition_variable _changed;
    std::map<uint8_t, std::unique_ptr<Stream>> _streams;
    std::vector<Block> _blocks;
    std::string _outgoing;
    int _resets = 0;
};

}  // namespace Kestrovanix::DeviceNetwork::Test

#pragma once
// What the USB and TCP transmitters share: the traffic counters, the block cutter of the
// receive side, the sniffer hook, the run flags that make a link alive, and the one-shot
// failure callback that hands the link's reset to its owner.

#include <kestrovanix/devicenetwork/core/TrafficCallback.h>
#include <kestrovanix/devicenetwork/link/BlockCutter.h>
#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace Kestrovanix::DeviceNetwork {

class Transmitter {
public:
    using ResetAction = std::function<void()>;
    // Called once, on the failing thread, with the link's reset.
    using FailureCallback = std::function<void(ResetAction)>;

    Transmitter(const Transmitter&) = delete;
    Transmitter& operator=(const Transmitter&) = delete;

    // The link is alive while both are set.
    bool isReadRunning() const { return readRunning_.load(); }
    bool isWriteRunning() const { return writeRunning_.load(); }
    // Stops the run flags; the owner does this before it closes the descriptors.
    void stopRunning();

    // Once in the transmitter's life: disconnects every node of the link.
    void onReset();
    // Drops the failure callback and the reference it may hold.
    void dropFailureCallback();

    uint64_t transmitCalls() const { return transmitCalls_.load(std::memory_order_relaxed); }
    uint64_t receiveChunks() const { return receiveChunks_.load(std::memory_order_relaxed); }
    uint64_t transmittedBytes() const { return transmittedBytes_.load(std::memory_order_relaxed); }
    uint64_t receivedBytes() const { return receivedBytes_.load(std::memory_order_relaxed); }

protected:
    explicit Transmitter(IDeviceBlender& blender);
    ~Transmitter() = default;

    // Refuses an empty callback ("onFailureInThread empty"), else keeps it.
    void storeFailureCallback_(FailureCallback callback);
    // Hands the reset to the stored callback, or runs it when there is none; once.
    void onFailureInThread_();
    bool isResetDone_() const { return resetDone_.load(); }

    // Cuts a received chunk into blocks and counts it.
    void parse_(const uint8_t* chunk, size_t size);
    // One call of the blender's getData, counted.
    size_t takeData_(uint8_t* buffer, size_t capacity);

    void snifferConnect_(std::string_view path);
    void snifferReceive_(const uint8_t* bytes, size_t size);
    void snifferTransmit_(const uint8_t* bytes, size_t size);
    void snifferDisconnect_();

    // "Bytes Tx: {} Bytes Rx: {} Error {}"
    void logReadFailure_(std::string_view error) const;
    // "Tx: [{}]{} Rx: [{}]{} Error {}"
    void logWriteFailure_(std::string_view error) const;

    IDeviceBlender& blender_;
    std::atomic<bool> readRunning_{false};
    std::atomic<bool> writeRunning_{false};

private:
    std::atomic<uint64_t> transmitCalls_{0};
    std::atomic<uint64_t> receiveChunks_{0};
    std::atomic<uint64_t> transmittedBytes_{0};
    std::atomic<uint64_t> receivedBytes_{0};

    std::mutex cutterMutex_;  // guards cutter_: the read thread against a reset on another thread
    BlockCutter cutter_;
    std::atomic<bool> resetDone_{false};

    std::mutex callbackMutex_;  // guards failureCallback_ and failureReported_; held while it runs
    FailureCallback failureCallback_;
    bool failureReported_ = false;

    TrafficCallback& traffic_;
    uint32_t linkId_ = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

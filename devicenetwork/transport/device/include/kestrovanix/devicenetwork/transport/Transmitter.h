#pragma once
// What the USB and TCP transmitters share: the read and write loops of the link's two threads
// with their one catch block each, the traffic counters, the block cutter of the receive side,
// the wake-up of the write thread, the sniffer hook, the run flags that make a link alive, and
// the one-shot failure callback that hands the link's reset to its owner.

#include <kestrovanix/devicenetwork/core/TrafficCallback.h>
#include <kestrovanix/devicenetwork/link/BlockCutter.h>
#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>
#include <kestrovanix/devicenetwork/transport/DataPendingSemaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

namespace Kestrovanix::DeviceNetwork {

class Transmitter : public IDataUpdateListener {
public:
    using ResetAction = std::function<void()>;
    // Called once, on the failing thread, with the link's reset.
    using FailureCallback = std::function<void(ResetAction)>;

    Transmitter(const Transmitter&) = delete;
    Transmitter& operator=(const Transmitter&) = delete;

    // The link is alive while both are set.
    bool isReadRunning() const { return _readRunning.load(); }
    bool isWriteRunning() const { return _writeRunning.load(); }
    // Stops the run flags; the owner does this before it closes the descriptors.
    void stopRunning();

    // Once in the transmitter's life: disconnects every node of the link.
    void onReset();
    // Drops the failure callback and the reference it may hold.
    void dropFailureCallback();

    uint64_t transmitCalls() const { return _transmitCalls.load(std::memory_order_relaxed); }
    uint64_t receiveChunks() const { return _receiveChunks.load(std::memory_order_relaxed); }
    uint64_t transmittedBytes() const { return _transmittedBytes.load(std::memory_order_relaxed); }
    uint64_t receivedBytes() const { return _receivedBytes.load(std::memory_order_relaxed); }

    // New outgoing data: wakes the write thread.
    void onDataUpdate() override { _dataPending.signal(); }

protected:
    explicit Transmitter(IDeviceBlender& blender);
    ~Transmitter() = default;

    // The read thread: _receive until it answers false or the read flag drops. A failure is
    // logged ("Bytes Tx: ..."), drops the read flag and is reported; the end of the thread is
    // reported too (only the first report counts).
    void _readLoop();
    // The write thread: _beginWrites, then, on every wake-up, drains the multiplexer into
    // buffer and hands each piece to _send, until the write flag drops. A failure is logged
    // ("Tx: ..."), drops the write flag and is reported.
    void _writeLoop(std::span<uint8_t> buffer);
    // The steps of the loops, on the link's threads. _receive takes one chunk of the device
    // stream (false once the link is stopping); _send writes all of a piece or throws.
    virtual bool _receive() = 0;
    virtual void _beginWrites() {}
    virtual void _send(const uint8_t* data, size_t length) = 0;
    // Wakes the write thread, so that it sees its flag drop.
    void _wakeWriter() { _dataPending.signal(); }

    // Refuses an empty callback ("onFailureInThread empty"), else keeps it.
    void _storeFailureCallback(FailureCallback callback);
    // Hands the reset to the stored callback, or runs it when there is none; once.
    virtual void _onFailureInThread();
    bool _isResetDone() const { return _resetDone.load(); }

    // Cuts a received chunk into blocks and counts it.
    void _parse(const uint8_t* chunk, size_t size);
    // One call of the blender's getData, counted.
    size_t _takeData(uint8_t* buffer, size_t capacity);

    void _snifferConnect(std::string_view path);
    void _snifferReceive(const uint8_t* bytes, size_t size);
    void _snifferTransmit(const uint8_t* bytes, size_t size);
    void _snifferDisconnect();

    // "Bytes Tx: {} Bytes Rx: {} Error {}"
    void _logReadFailure(std::string_view error) const;
    // "Tx: [{}]{} Rx: [{}]{} Error {}"
    void _logWriteFailure(std::string_view error) const;

    IDeviceBlender& _blender;
    std::atomic<bool> _readRunning{false};
    std::atomic<bool> _writeRunning{false};

private:
    std::atomic<uint64_t> _transmitCalls{0};
    std::atomic<uint64_t> _receiveChunks{0};
    std::atomic<uint64_t> _transmittedBytes{0};
    std::atomic<uint64_t> _receivedBytes{0};
    DataPendingSemaphore _dataPending;

    std::mutex _cutterMutex;  // guards _cutter: the read thread against a reset on another thread
    BlockCutter _cutter;
    std::atomic<bool> _resetDone{false};

    std::mutex _callbackMutex;  // guards _failureCallback and _failureReported; held while it runs
    FailureCallback _failureCallback;
    bool _failureReported = false;

    TrafficCallback& _traffic;
    uint32_t _linkId = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

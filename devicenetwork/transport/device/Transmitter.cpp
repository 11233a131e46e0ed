/*
 * Runs the receive and send loops of one device link and sees that its reset happens once. The
 * read loop calls _receive until it answers false, and _parse feeds a chunk to the cutter; the
 * write loop sleeps until data is pending, then moves it from the blender through _takeData to
 * _send. A failure in either loop, and the end of the read loop, leads to _onFailureInThread,
 * which passes onReset to the stored callback or runs it directly.
 */
#include <kestrovanix/devicenetwork/transport/Transmitter.h>

#include <kestrovanix/contract/Runtime.h>
#include <kestrovanix/devicenetwork/core/Log.h>

#include <span>
#include <stdexcept>
#include <utility>

namespace Kestrovanix::DeviceNetwork {

Transmitter::Transmitter(IDeviceBlender& blender)
    : _blender(blender), _cutter(blender), _traffic(TrafficCallback::getInstance()) {}

// Dropping the flags wakes nobody: a write thread asleep on _dataPending sees the change only
// after a signal, and a read thread only once _receive returns.
void Transmitter::stopRunning() {
    _readRunning = false;
    _writeRunning = false;
}

void Transmitter::onReset() {
    if (_resetDone.exchange(true)) return;
    _blender.resetConnection();
    // Taken only after resetConnection has returned. It keeps the cutter's reset from overlapping
    // a feed in _parse on the read thread.
    std::lock_guard lock(_cutterMutex);
    _cutter.reset();
}

void Transmitter::_readLoop() {
    try {
        while (_readRunning && _receive()) {
        }
    } catch (const std::exception& error) {
        _logReadFailure(error.what());
        _readRunning = false;
        _onFailureInThread();
    }
    // Reached without an exception too: a false from _receive or a dropped read flag also leads to
    // the link's reset.
    _onFailureInThread();
}

void Transmitter::_writeLoop(std::span<uint8_t> buffer) {
    try {
        _beginWrites();
        while (_writeRunning) {
            _dataPending.wait();
            // Drains until the blender gives nothing, because several updates may have been merged
            // into one wake-up. The final empty call is counted as well: three pieces sent add
            // four to _transmitCalls.
            for (size_t length = _takeData(buffer.data(), buffer.size()); length > 0 && _writeRunning;
                 length = _takeData(buffer.data(), buffer.size())) {
                _send(buffer.data(), length);
            }
        }
    } catch (const std::exception& error) {
        _logWriteFailure(error.what());
        _writeRunning = false;
        _onFailureInThread();
    }
}

void Transmitter::_storeFailureCallback(FailureCallback callback) {
    if (!callback) {
        Log::getLogger()->error("_onFailureInThread was not set");
        throw std::invalid_argument("onFailureInThread empty");
    }
    // An empty callback is refused before this point, so it leaves an earlier one in place.
    // Storing does not clear _failureReported: a callback stored after the first report is not
    // called.
    std::lock_guard lock(_callbackMutex);
    _failureCallback = std::move(callback);
}

void Transmitter::_onFailureInThread() {
    std::lock_guard lock(_callbackMutex);
    // Both threads may fail, and the read thread reports again when it ends: only the first
    // report counts.
    if (std::exchange(_failureReported, true)) return;
    if (_failureCallback) {
        // Emptied before the call: the callback may drop the last reference to the link.
        const FailureCallback callback = std::exchange(_failureCallback, {});
        // _callbackMutex is still held here and is not recursive, so the callback must not call
        // _storeFailureCallback on this thread.
        callback([this] { onReset(); });
    } else {
        Log::getLogger()->debug("_onFailureInThread empty. Use just onReset");
        onReset();
    }
}

void Transmitter::dropFailureCallback() {
    Threading::releaseAfterUnlock(_callbackMutex, _failureCallback);
}

void Transmitter::_parse(const uint8_t* chunk, size_t size) {
    _receiveChunks.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(_cutterMutex);
    // Adds what feed returns, which need not be the chunk's size.
    _receivedBytes.fetch_add(_cutter.feed(chunk, size), std::memory_order_relaxed);
}

size_t Transmitter::_takeData(uint8_t* buffer, size_t capacity) {
    const size_t length = _blender.getData(buffer, capacity);
    _transmitCalls.fetch_add(1, std::memory_order_relaxed);
    _transmittedBytes.fetch_add(length, std::memory_order_relaxed);
    return length;
}

void Transmitter::_snifferConnect(std::string_view path) {
    // Taken even when no sniffer is set, so that one found by a later call still gets this link's
    // own id.
    _linkId = _traffic.nextLinkId();
    if (auto sniffer = _traffic.getSniffer()) sniffer.onConnect(path, _linkId);
}

void Transmitter::_snifferReceive(const uint8_t* bytes, size_t size) {
    if (auto sniffer = _traffic.getSniffer()) sniffer.onReceive(_linkId, std::span<const uint8_t>(bytes, size));
}

void Transmitter::_snifferTransmit(const uint8_t* bytes, size_t size) {
    if (auto sniffer = _traffic.getSniffer()) sniffer.onTransmit(_linkId, std::span<const uint8_t>(bytes, size));
}

void Transmitter::_snifferDisconnect() {
    if (auto sniffer = _traffic.getSniffer()) sniffer.onDisconnect(_linkId);
}

void Transmitter::_logReadFailure(std::string_view error) const {
    Log::getLogger()->error("Bytes Tx: {} Bytes Rx: {} Error {}", transmittedBytes(), receivedBytes(), error);
}

void Transmitter::_logWriteFailure(std::string_view error) const {
    Log::getLogger()->error("Tx: [{}]{} Rx: [{}]{} Error {}", transmitCalls(), transmittedBytes(), receiveChunks(),
                            receivedBytes(), error);
}

}  // namespace Kestrovanix::DeviceNetwork

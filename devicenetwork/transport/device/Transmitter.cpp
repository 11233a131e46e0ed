#include <kestrovanix/devicenetwork/transport/Transmitter.h>

#include <kestrovanix/devicenetwork/core/Log.h>

#include <span>
#include <stdexcept>
#include <utility>

namespace Kestrovanix::DeviceNetwork {

Transmitter::Transmitter(IDeviceBlender& blender)
    : blender_(blender), cutter_(blender), traffic_(TrafficCallback::getInstance()) {}

void Transmitter::stopRunning() {
    readRunning_ = false;
    writeRunning_ = false;
}

void Transmitter::onReset() {
    if (resetDone_.exchange(true)) return;
    blender_.resetConnection();
    std::lock_guard lock(cutterMutex_);
    cutter_.reset();
}

void Transmitter::storeFailureCallback_(FailureCallback callback) {
    if (!callback) {
        Log::getLogger()->error("_onFailureInThread was not set");
        throw std::invalid_argument("onFailureInThread empty");
    }
    std::lock_guard lock(callbackMutex_);
    failureCallback_ = std::move(callback);
}

void Transmitter::onFailureInThread_() {
    std::lock_guard lock(callbackMutex_);
    // Both threads may fail, and the read thread reports again when it ends: only the first
    // report counts.
    if (std::exchange(failureReported_, true)) return;
    if (failureCallback_) {
        // Emptied before the call: the callback may drop the last reference to the link.
        const FailureCallback callback = std::exchange(failureCallback_, {});
        callback([this] { onReset(); });
    } else {
        Log::getLogger()->debug("_onFailureInThread empty. Use just onReset");
        onReset();
    }
}

void Transmitter::dropFailureCallback() {
    FailureCallback dropped;
    std::lock_guard lock(callbackMutex_);
    dropped = std::exchange(failureCallback_, {});
}

void Transmitter::parse_(const uint8_t* chunk, size_t size) {
    receiveChunks_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(cutterMutex_);
    receivedBytes_.fetch_add(cutter_.feed(chunk, size), std::memory_order_relaxed);
}

size_t Transmitter::takeData_(uint8_t* buffer, size_t capacity) {
    const size_t length = blender_.getData(buffer, capacity);
    transmitCalls_.fetch_add(1, std::memory_order_relaxed);
    transmittedBytes_.fetch_add(length, std::memory_order_relaxed);
    return length;
}

void Transmitter::snifferConnect_(std::string_view path) {
    linkId_ = traffic_.nextLinkId();
    if (auto sniffer = traffic_.getSniffer()) sniffer.onConnect(path, linkId_);
}

void Transmitter::snifferReceive_(const uint8_t* bytes, size_t size) {
    if (auto sniffer = traffic_.getSniffer()) sniffer.onReceive(linkId_, std::span<const uint8_t>(bytes, size));
}

void Transmitter::snifferTransmit_(const uint8_t* bytes, size_t size) {
    if (auto sniffer = traffic_.getSniffer()) sniffer.onTransmit(linkId_, std::span<const uint8_t>(bytes, size));
}

void Transmitter::snifferDisconnect_() {
    if (auto sniffer = traffic_.getSniffer()) sniffer.onDisconnect(linkId_);
}

void Transmitter::logReadFailure_(std::string_view error) const {
    Log::getLogger()->error("Bytes Tx: {} Bytes Rx: {} Error {}", transmittedBytes(), receivedBytes(), error);
}

void Transmitter::logWriteFailure_(std::string_view error) const {
    Log::getLogger()->error("Tx: [{}]{} Rx: [{}]{} Error {}", transmitCalls(), transmittedBytes(), receiveChunks(),
                            receivedBytes(), error);
}

}  // namespace Kestrovanix::DeviceNetwork

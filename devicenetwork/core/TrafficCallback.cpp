#include <kestrovanix/devicenetwork/core/TrafficCallback.h>

#include <utility>

namespace Kestrovanix::DeviceNetwork {

TrafficCallback& TrafficCallback::getInstance() {
    static TrafficCallback instance;
    return instance;
}

void TrafficCallback::setSniffer(const Sniffer::ISniffer& sniffer) {
    // Release after unlock (Threading::releaseAfterUnlock), unless the sniffer is installed
    // already: previous is declared before the lock, so the replaced sniffer goes after it.
    Sniffer::ISniffer previous;
    std::lock_guard lock(_mutex);
    if (_sniffer.raw() == sniffer.raw()) return;
    previous = std::exchange(_sniffer, sniffer);
}

Sniffer::ISniffer TrafficCallback::getSniffer() const {
    std::lock_guard lock(_mutex);
    return _sniffer;
}

uint32_t TrafficCallback::nextLinkId() noexcept {
    return _linkCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace Kestrovanix::DeviceNetwork

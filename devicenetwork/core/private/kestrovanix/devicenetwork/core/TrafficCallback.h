#pragma once
// The process-wide sniffer slot and link counter, shared by every network's transmitters.

#include <kestrovanix/devicenetwork/Sniffer.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Kestrovanix::DeviceNetwork {

class TrafficCallback {
public:
    // Created on first use; at process exit it releases the installed sniffer.
    static TrafficCallback& getInstance();

    // Keeps its own reference to sniffer (empty uninstalls) and releases the one it replaces,
    // outside the lock since a release may run client code.
    void setSniffer(const Sniffer::ISniffer& sniffer);

    // A counted reference to the installed sniffer (empty when none): a caller may go on using
    // it after another thread has replaced it.
    Sniffer::ISniffer getSniffer() const;

    // 1, 2, 3, ... over the life of the process; never repeats.
    uint32_t nextLinkId() noexcept;

private:
    mutable std::mutex _mutex;  // guards _sniffer
    Sniffer::ISniffer _sniffer;
    std::atomic<uint32_t> _linkCounter{0};
};

}  // namespace Kestrovanix::DeviceNetwork

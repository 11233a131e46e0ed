#pragma once
// The host side of the tracker's clock synchronisation: the 16-byte clock message and the
// filtered bound on the host-to-tracker offset that each round trip refines.

#include <array>
#include <atomic>
#include <cstdint>

namespace Kestrovanix::DeviceNetwork {

class ClockState {
public:
    static constexpr size_t MessageSize = 16;
    using Message = std::array<uint8_t, MessageSize>;

    static constexpr float DriftRate = 2.5e-5f;     // seconds per second
    static constexpr float InitialBound = 1000.0f;  // seconds

    // Little-endian: the reported round trip (ns) at 0, zero at 4, host time (ns since the
    // Unix epoch, system clock) at 8.
    static Message encode(uint32_t roundTripNs, int64_t hostTimeNs);

    // One message written: steady-clock nanoseconds just before and just after the write.
    // Answers the round trip to report in the next message (0 when it set no new bound).
    uint32_t update(int64_t beforeNs, int64_t afterNs);

    // Seconds; read by the network without a lock.
    float bound() const { return _bound.load(std::memory_order_relaxed); }

private:
    int64_t _lastUpdateNs = 0;  // 0: no message yet
    std::atomic<float> _bound{InitialBound};
};

}  // namespace Kestrovanix::DeviceNetwork

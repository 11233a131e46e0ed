/*
 * Packs the host's clock messages and keeps an error bound in seconds that widens with time until
 * a shorter round trip replaces it.
 */
#include <kestrovanix/devicenetwork/transport/ClockState.h>

#include <kestrovanix/devicenetwork/core/Wire.h>

namespace Kestrovanix::DeviceNetwork {
namespace {

constexpr int64_t LargestRoundTripNs = 0xFFFFFFFE;

}  // namespace

ClockState::Message ClockState::encode(uint32_t roundTripNs, int64_t hostTimeNs) {
    Message message{};
    Wire::writeU32(message.data(), roundTripNs);
    Wire::writeU64(message.data() + 8, static_cast<uint64_t>(hostTimeNs));
    return message;
}

uint32_t ClockState::update(int64_t beforeNs, int64_t afterNs) {
    if (_lastUpdateNs == 0) _lastUpdateNs = afterNs;
    const float elapsed = static_cast<float>(afterNs - _lastUpdateNs) / 1e9f;
    const int64_t roundTripNs = afterNs - beforeNs;
    const float roundTrip = static_cast<float>(roundTripNs) / 1e9f;
    // The first call has zero elapsed time, so nothing is added. Later a 200000 ns trip (0.0002 s)
    // replaces a wider bound, while a rejected trip leaves the widened bound and returns 0.
    const float grown = bound() + elapsed * DriftRate;
    _lastUpdateNs = afterNs;
    if (roundTripNs <= LargestRoundTripNs && roundTrip < grown) {
        _bound.store(roundTrip, std::memory_order_relaxed);
        return static_cast<uint32_t>(roundTripNs);
    }
    _bound.store(grown, std::memory_order_relaxed);
    return 0;
}

}  // namespace Kestrovanix::DeviceNetwork

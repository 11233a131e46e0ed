/*
 * Changes single bits of a status byte atomically, so concurrent writers lose none of each other's
 * changes.
 */
#include "status/SubsystemStatus.h"

#include <stdexcept>

void SubsystemStatus::setBit(unsigned long position, bool value) {
    if (position > 7) throw std::runtime_error("SubsystemStatus::setBit(): position is out of range");
    const auto mask = static_cast<std::uint8_t>(1u << position);
    if (value) {
        bits.fetch_or(mask, std::memory_order_acq_rel);
    } else {
        // Position 2 gives mask 0x04 and keeps the bits in 0xFB.
        bits.fetch_and(static_cast<std::uint8_t>(~mask), std::memory_order_acq_rel);
    }
}

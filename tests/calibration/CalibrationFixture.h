#pragma once

#include "kestrovanix/calibration/ZylGeometrySettingsSerialization.h"

#include <bit>
#include <cstring>

// A record whose value i is i + 0.25, with a few NaN payloads, an infinity and a negative
// zero in between, so that any misplaced or rewritten value shows.
inline KestrovanixSerialization::Bytes distinctRecord() {
    KestrovanixSerialization::Bytes record = {0x02};
    for (std::size_t index = 0; index < 442; ++index) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(static_cast<double>(index) + 0.25);
        if (index == 5) {
            bits = 0x7FF0000000000001ull;  // signalling NaN
        } else if (index == 6) {
            bits = 0xFFF8DEADBEEF0001ull;  // quiet NaN with payload and sign
        } else if (index == 7) {
            bits = 0x7FF0000000000000ull;  // +infinity
        } else if (index == 8) {
            bits = 0x8000000000000000ull;  // -0.0
        }
        std::uint8_t bytes[8];
        std::memcpy(bytes, &bits, 8);
        record.insert(record.end(), bytes, bytes + 8);
    }
    return record;
}

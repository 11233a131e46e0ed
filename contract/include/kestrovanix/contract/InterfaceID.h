/*
 * Turns the text form of an identifier into a 16-byte value, usable in constant expressions, and
 * compares such values field by field.
 */
#pragma once
// 16-byte interface identifier, laid out as a GUID.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace Kestrovanix::InterfaceContract {

struct InterfaceID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];

    // Parses the text form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (either case); used for the
    // compile-time constants, so a typo fails the build.
    static constexpr InterfaceID parse(const char (&text)[37]) {
        constexpr int groups[5] = {8, 4, 4, 4, 12};
        uint8_t bytes[16] = {};
        int pos = 0, byte = 0;
        for (int g = 0; g < 5; ++g) {
            // Each group after the first must begin with a dash; 32 digits and 4 dashes bring pos
            // to 36, the index of the terminator.
            if (g > 0 && text[pos++] != '-') throw std::invalid_argument("interface id: '-' expected");
            for (int k = 0; k < groups[g]; k += 2, ++byte) {
                // Two digits make one byte, high half first: "D4" gives 13 << 4 | 4 = 0xD4.
                bytes[byte] = static_cast<uint8_t>(hexDigit(text[pos]) << 4 | hexDigit(text[pos + 1]));
                pos += 2;
            }
        }
        InterfaceID id{};
        // Shifts build the integers by value, whatever the host byte order: D405DD81 becomes
        // 0xD405DD81. data4 simply keeps the text order.
        id.data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
        id.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
        id.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
        for (int k = 0; k < 8; ++k) id.data4[k] = bytes[8 + k];
        return id;
    }

    friend constexpr bool operator==(const InterfaceID& a, const InterfaceID& b) {
        if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
        for (int k = 0; k < 8; ++k)
            if (a.data4[k] != b.data4[k]) return false;
        return true;
    }

private:
    static constexpr int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("interface id: hex digit expected");
    }
};

// QueryInterface passes a pointer to this struct through a table of C functions, so both sides
// must agree on its size and alignment.
static_assert(sizeof(InterfaceID) == 16 && alignof(InterfaceID) == 4);
static_assert(std::is_trivially_copyable_v<InterfaceID> && std::is_standard_layout_v<InterfaceID>);

}  // namespace Kestrovanix::InterfaceContract

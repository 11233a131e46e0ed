#pragma once

#include <kestrovanix/serialization/Cursor.h>

#include <cstdint>

namespace KestrovanixSerialization {

// Unsigned LEB128: 7 bits per byte, least significant group first, bit 7 means "more".
// Writers emit the shortest form; readers also take longer spellings (0x82 0x00 is 2).
template <bool Flag = false>
struct UVarint {
    static_assert(!Flag, "only the plain form of UVarint exists");

    using value_type = std::uint64_t;
    static constexpr std::size_t minSize = 1;
    static constexpr std::size_t maxSize = 10;

    static value_type read(Cursor& cursor) {
        value_type value = 0;
        for (std::size_t index = 0; index < maxSize; ++index) {
            const std::uint8_t byte = cursor.takeByte();
            // The tenth byte holds bit 63 only; anything more would be shifted out of 64 bits.
            if (index == maxSize - 1 && byte > 1) {
                throwError("UVarint longer than 64 bits");
            }
            value |= static_cast<value_type>(byte & 0x7F) << (7 * index);
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        return value;
    }

    // Reads the value at buf (bounded by end) and returns the number of bytes it took.
    static std::size_t deserialize(value_type& value, const std::uint8_t* buf, const std::uint8_t* end) {
        Cursor cursor(buf, end);
        value = read(cursor);
        return cursor.offset();
    }

    static void write(value_type value, Bytes& out) {
        while (value >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }

    template <class Visitor>
    static void visit(value_type value, Visitor& visitor) {
        visitor.visitPod(value);
    }
};

}  // namespace KestrovanixSerialization

/*
 * Copies single scalars between memory and a record at their in-memory size. Reading goes through
 * Cursor::take, so a record that ends too early throws before anything is copied; writing appends
 * to the output.
 */
#pragma once

#include <kestrovanix/serialization/Cursor.h>

#include <bit>
#include <cstring>
#include <type_traits>

namespace KestrovanixSerialization {

static_assert(std::endian::native == std::endian::little,
              "records hold little-endian scalars copied as they are in memory");

// A scalar as its raw little-endian bytes, no tag.
template <class T, bool Flag = false>
struct Pod {
    // Depends on the template parameter, so it fires only when someone instantiates Pod with Flag
    // set to true.
    static_assert(!Flag, "only the plain form of Pod exists");
    static_assert(std::is_arithmetic_v<T>, "Pod holds plain scalars");

    using value_type = T;
    static constexpr std::size_t minSize = sizeof(T);

    static T read(Cursor& cursor) {
        const auto bytes = cursor.take(sizeof(T));
        if constexpr (std::is_same_v<T, bool>) {
            // Copying a byte other than 0 or 1 into a bool is undefined; any non-zero byte is true.
            return bytes[0] != 0;
        } else {
            T value;
            // memcpy is needed because fields are packed without padding: a float after a bool
            // starts at an odd offset, where a direct typed access would be misaligned.
            std::memcpy(&value, bytes.data(), sizeof(T));
            return value;
        }
    }

    static void write(const T& value, Bytes& out) {
        if constexpr (std::is_same_v<T, bool>) {
            // Writes exactly 0 or 1, so a bool read from a byte such as 7 is written back as 1.
            out.push_back(value ? 1 : 0);
        } else {
            std::uint8_t bytes[sizeof(T)];
            std::memcpy(bytes, &value, sizeof(T));
            for (const std::uint8_t byte : bytes) {
                out.push_back(byte);
            }
        }
    }

    template <class Visitor>
    static void visit(const T& value, Visitor& visitor) {
        visitor.visitPod(value);
    }
};

}  // namespace KestrovanixSerialization

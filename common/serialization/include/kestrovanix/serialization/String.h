/*
 * Stores text as a length-prefixed run of bytes, so embedded zero bytes survive a round trip.
 */
#pragma once

#include <kestrovanix/serialization/UVarint.h>

#include <string>

namespace KestrovanixSerialization {

// A UVarint byte count, then the bytes; no terminator, no character-set check.
struct String {
    using value_type = std::string;
    // An empty string still stores its count.
    static constexpr std::size_t minSize = 1;

    static std::string read(Cursor& cursor) {
        const auto count = UVarint<>::read(cursor);
        // Compared before the cast to size_t, so an oversized count fails here instead of being
        // narrowed, and no string is allocated for it.
        if (count > cursor.remaining()) {
            throwError("String of " + std::to_string(count) + " bytes, " + std::to_string(cursor.remaining()) +
                       " left");
        }
        const auto bytes = cursor.take(static_cast<std::size_t>(count));
        return std::string(bytes.begin(), bytes.end());
    }

    static void write(const std::string& value, Bytes& out) {
        UVarint<>::write(value.size(), out);
        out.insert(out.end(), value.begin(), value.end());
    }

    template <class Visitor>
    static void visit(const std::string& value, Visitor& visitor) {
        // Goes through the same visitPod call as scalars, so a visitor must accept std::string
        // there too.
        visitor.visitPod(value);
    }
};

}  // namespace KestrovanixSerialization

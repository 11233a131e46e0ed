/*
 * Reads and writes a counted sequence by handing each item to Element, whose minSize lets read
 * reject an impossible count before it reserves memory.
 */
#pragma once

#include <kestrovanix/serialization/Element.h>
#include <kestrovanix/serialization/UVarint.h>

#include <vector>

namespace KestrovanixSerialization {

// A UVarint element count, then the elements.
template <class Element>
struct Vector {
    // Zero would make the division in read undefined and leave the count unbounded by the input.
    static_assert(Element::minSize > 0, "a Vector element must take at least one byte");

    using value_type = std::vector<typename Element::value_type>;
    static constexpr std::size_t minSize = 1;

    static value_type read(Cursor& cursor) {
        // The check below divides because count * minSize could overflow. With 5 bytes left and
        // minSize 2, a count of 2 passes and 3 throws. Passing is no guarantee, since elements may
        // take more than minSize.
        const auto count = UVarint<>::read(cursor);
        // Refuse a count the remaining bytes cannot hold before allocating for it.
        if (count > cursor.remaining() / Element::minSize) {
            throwError("Vector of " + std::to_string(count) + " elements, " + std::to_string(cursor.remaining()) +
                       " bytes left");
        }
        value_type values;
        values.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t index = 0; index < count; ++index) {
            values.push_back(Element::read(cursor));
        }
        return values;
    }

    static void write(const value_type& values, Bytes& out) {
        UVarint<>::write(values.size(), out);
        for (const auto& value : values) {
            Element::write(value, out);
        }
    }

    template <class Visitor>
    static void visit(const value_type& values, Visitor& visitor) {
        detail::visitItems<Element>(values, visitor);
    }
};

}  // namespace KestrovanixSerialization

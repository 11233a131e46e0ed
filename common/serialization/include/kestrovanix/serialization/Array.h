/*
 * Stores a fixed number of elements back to back by handing each one to its element kind. Since N
 * is part of the type and not of the record, changing it changes the record layout.
 */
#pragma once

#include <kestrovanix/serialization/Element.h>

#include <array>

namespace KestrovanixSerialization {

// Exactly N elements in index order, no count.
template <class Element, std::size_t N>
struct Array {
    using value_type = std::array<typename Element::value_type, N>;
    // For example, three Pod<float> elements need at least 3 * 4 = 12 bytes.
    static constexpr std::size_t minSize = N * Element::minSize;

    static value_type read(Cursor& cursor) {
        value_type values{};
        for (auto& value : values) {
            value = Element::read(cursor);
        }
        return values;
    }

    static void write(const value_type& values, Bytes& out) {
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

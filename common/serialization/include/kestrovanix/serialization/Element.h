#pragma once

#include <kestrovanix/serialization/Cursor.h>

#include <concepts>

// Declares the tag of a record field: an empty type named after the field, whose name text
// serves the text forms. The member has a name no record field is expected to take.
#define KX_SERIALIZATION_TAG(fieldName)                                              \
    struct fieldName {                                                               \
        static constexpr const char* serializationFieldName() { return #fieldName; } \
    }

namespace KestrovanixSerialization {

// What every element kind offers: its in-memory value, a bounded reader, a writer that
// appends, and the fewest bytes any of its values can take.
template <class Kind>
concept ElementKind = requires(Cursor& cursor, const typename Kind::value_type& value, Bytes& out) {
    { Kind::read(cursor) } -> std::same_as<typename Kind::value_type>;
    Kind::write(value, out);
    { Kind::minSize } -> std::convertible_to<std::size_t>;
};

template <ElementKind Kind>
typename Kind::value_type deserialize(std::span<const std::uint8_t> bytes) {
    Cursor cursor(bytes);
    return Kind::read(cursor);
}

template <ElementKind Kind>
Bytes serialize(const typename Kind::value_type& value) {
    Bytes out;
    Kind::write(value, out);
    return out;
}

namespace detail {

// Array and Vector items are unnamed elements, told apart by their order.
template <class Element, class Range, class Visitor>
void visitItems(const Range& items, Visitor& visitor) {
    for (const auto& item : items) {
        visitor.enterElement("");
        Element::visit(item, visitor);
        visitor.leaveElement();
    }
}

}  // namespace detail
}  // namespace KestrovanixSerialization

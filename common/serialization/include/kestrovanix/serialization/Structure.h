#pragma once

#include <kestrovanix/serialization/Element.h>

#include <tuple>
#include <type_traits>
#include <utility>

namespace KestrovanixSerialization {

// One field of a Structure: its tag (see KX_SERIALIZATION_TAG) and its element kind.
template <class Tag, ElementKind Kind>
struct Field {
    using tag = Tag;
    using kind = Kind;
};

// A record of named fields stored end to end in declaration order. The declaration is the
// whole description: reading, writing and visiting all follow from it.
//
//   KX_SERIALIZATION_TAG(x); KX_SERIALIZATION_TAG(y);
//   using Point = Structure<Field<x, Pod<float>>, Field<y, Pod<float>>>;
//   Point point(cursor);  point.get<x>() = 1.0f;  point.getSerializedData();
template <class... Fields>
class Structure {
public:
    using value_type = Structure;
    static constexpr std::size_t minSize = (std::size_t{0} + ... + Fields::kind::minSize);

    Structure() = default;

    explicit Structure(const typename Fields::kind::value_type&... values) requires(sizeof...(Fields) > 0)
        : _values(values...) {}

    explicit Structure(Cursor& cursor) { readFields(cursor, std::index_sequence_for<Fields...>{}); }

    template <class Tag>
    auto& get() {
        return std::get<indexOf<Tag>()>(_values);
    }

    template <class Tag>
    const auto& get() const {
        return std::get<indexOf<Tag>()>(_values);
    }

    static Structure read(Cursor& cursor) { return Structure(cursor); }

    static void write(const Structure& structure, Bytes& out) { structure.serialize(out); }

    void serialize(Bytes& out) const { writeFields(out, std::index_sequence_for<Fields...>{}); }

    Bytes getSerializedData() const {
        Bytes out;
        serialize(out);
        return out;
    }

    // Each field is an element named after its tag: enterElement(name), its content, leaveElement().
    template <class Visitor>
    void visit(Visitor& visitor) const {
        visitFields(visitor, std::index_sequence_for<Fields...>{});
    }

    template <class Visitor>
    static void visit(const Structure& structure, Visitor& visitor) {
        structure.visit(visitor);
    }

    bool operator==(const Structure&) const = default;

private:
    template <class Tag>
    static constexpr std::size_t indexOf() {
        constexpr bool matches[] = {false, std::is_same_v<Tag, typename Fields::tag>...};
        static_assert((std::size_t{0} + ... + std::is_same_v<Tag, typename Fields::tag>) == 1,
                      "the tag must name exactly one field of this Structure");
        std::size_t index = 1;
        while (!matches[index]) {
            ++index;
        }
        return index - 1;
    }

    template <std::size_t... Index>
    void readFields(Cursor& cursor, std::index_sequence<Index...>) {
        // A fold over the comma operator reads the fields strictly in declaration order.
        ((std::get<Index>(_values) = Fields::kind::read(cursor)), ...);
    }

    template <std::size_t... Index>
    void writeFields(Bytes& out, std::index_sequence<Index...>) const {
        (Fields::kind::write(std::get<Index>(_values), out), ...);
    }

    template <class Visitor, std::size_t... Index>
    void visitFields(Visitor& visitor, std::index_sequence<Index...>) const {
        ((visitor.enterElement(Fields::tag::serializationFieldName()),
          Fields::kind::visit(std::get<Index>(_values), visitor), visitor.leaveElement()),
         ...);
    }

    std::tuple<typename Fields::kind::value_type...> _values;
};

}  // namespace KestrovanixSerialization

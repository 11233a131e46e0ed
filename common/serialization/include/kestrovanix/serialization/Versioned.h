#pragma once

#include <kestrovanix/serialization/DummyVersionConverter.h>
#include <kestrovanix/serialization/Element.h>
#include <kestrovanix/serialization/UVarint.h>

#include <type_traits>

namespace KestrovanixSerialization {

// A UVarint version number, then the content of that version. Converter turns the content
// of version N-1 into version N and names the older record:
//
//   struct ConverterVersion0to1 {
//       using Previous = Versioned<0, ContentVersion0>;
//       static ContentVersion1 convert(const ContentVersion0& older);
//   };
//   using Record = Versioned<1, ContentVersion1, ConverterVersion0to1>;
//
// Only the current version is ever written.
template <std::uint64_t N, ElementKind Content, class Converter = DummyVersionConverter>
struct Versioned {
    using value_type = typename Content::value_type;
    static constexpr std::uint64_t version = N;
    static constexpr std::size_t minSize = UVarint<>::minSize;

    static value_type deserialize(std::span<const std::uint8_t> bytes) {
        Cursor cursor(bytes);
        return read(cursor);
    }

    static value_type deserialize(const std::uint8_t* begin, const std::uint8_t* end) {
        Cursor cursor(begin, end);
        return read(cursor);
    }

    // An older version is read again from the same start by the older record, which walks
    // further down the chain if it must, and then converted up one step.
    static value_type read(Cursor& cursor) {
        const Cursor start = cursor;
        if (UVarint<>::read(cursor) == N) {
            return Content::read(cursor);
        }
        if constexpr (std::is_same_v<Converter, DummyVersionConverter>) {
            throwNeedVersionConverter();
        } else {
            using Previous = typename Converter::Previous;
            static_assert(Previous::version + 1 == N, "a converter steps up exactly one version");
            cursor = start;
            return Converter::convert(Previous::read(cursor));
        }
    }

    static void write(const value_type& content, Bytes& out) {
        UVarint<>::write(N, out);
        Content::write(content, out);
    }

    static Bytes serialize(const value_type& content) {
        Bytes out;
        write(content, out);
        return out;
    }

    // The version and the content are two elements: "version" holding N, then "content".
    template <class Visitor>
    static void visit(const value_type& content, Visitor& visitor) {
        visitor.enterElement("version");
        UVarint<>::visit(N, visitor);
        visitor.leaveElement();
        visitor.enterElement("content");
        Content::visit(content, visitor);
        visitor.leaveElement();
    }
};

}  // namespace KestrovanixSerialization

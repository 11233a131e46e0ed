#pragma once
// The record of an arbitrary-2D layout, the content of its data text.

#include <kestrovanix/arbitrary2d/ILibrary.h>
#include <kestrovanix/serialization/Serialization.h>

#include <string>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Arbitrary2D::Serialization {

KX_SERIALIZATION_TAG(x);
KX_SERIALIZATION_TAG(y);
KX_SERIALIZATION_TAG(_markers);
KX_SERIALIZATION_TAG(_height);
KX_SERIALIZATION_TAG(_floor);

using Point =
    KestrovanixSerialization::Structure<KestrovanixSerialization::Field<x, KestrovanixSerialization::Pod<float>>,
                                        KestrovanixSerialization::Field<y, KestrovanixSerialization::Pod<float>>>;

using SerializationVersion0 = KestrovanixSerialization::Structure<
    KestrovanixSerialization::Field<_markers, KestrovanixSerialization::Vector<Point>>,
    KestrovanixSerialization::Field<_height, KestrovanixSerialization::Pod<float>>,
    KestrovanixSerialization::Field<_floor, KestrovanixSerialization::Pod<bool>>>;

using Record = KestrovanixSerialization::Versioned<0, SerializationVersion0>;

// A layout as the plug-in works with it.
struct Layout {
    std::vector<vec2> markers;
    float height = 0.0f;
    bool floor = false;
};

// The URL-safe Base64 text of the record, without "=".
std::string toText(const Layout& layout);

// Reads either Base64 alphabet, with or without "="; record and Base64 faults throw
// std::runtime_error with the reader's message.
Layout fromText(const std::string& text);

}  // namespace Kestrovanix::Zyl::Environment::Arbitrary2D::Serialization

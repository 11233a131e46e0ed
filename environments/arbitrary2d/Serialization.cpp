/*
 * Turns a Layout into text and back: toText fills a record, serializes it and encodes the bytes as
 * Base64, and fromText undoes these steps in reverse order.
 */
#include <kestrovanix/arbitrary2d/Serialization.h>

namespace Kestrovanix::Zyl::Environment::Arbitrary2D::Serialization {

using KestrovanixSerialization::Base64Converter;

std::string toText(const Layout& layout) {
    SerializationVersion0 record;
    auto& points = record.get<_markers>();
    points.reserve(layout.markers.size());
    // Order is kept, since a marker's index is its place in the layout.
    for (const vec2& marker : layout.markers) points.emplace_back(marker.x(), marker.y());
    record.get<_height>() = layout.height;
    record.get<_floor>() = layout.floor;
    return Base64Converter::encode(Record::serialize(record));
}

// Marker count and finite values are not checked here; the environment's constructor does that.
Layout fromText(const std::string& text) {
    const SerializationVersion0 record = Record::deserialize(Base64Converter::decode(text));
    Layout layout;
    layout.markers.reserve(record.get<_markers>().size());
    for (const Point& point : record.get<_markers>()) layout.markers.emplace_back(point.get<x>(), point.get<y>());
    layout.height = record.get<_height>();
    layout.floor = record.get<_floor>();
    return layout;
}

}  // namespace Kestrovanix::Zyl::Environment::Arbitrary2D::Serialization

#pragma once

#include "kestrovanix/serialization/Serialization.h"

// A marker-layout record in three versions that together use every element kind: nested
// structures, a vector of structures, a vector of vectors, a string, a bool and a chain of
// version converters.
namespace LayoutRecord {

using namespace KestrovanixSerialization;

KX_SERIALIZATION_TAG(x);
KX_SERIALIZATION_TAG(y);
KX_SERIALIZATION_TAG(z);
KX_SERIALIZATION_TAG(position);
KX_SERIALIZATION_TAG(kind);
KX_SERIALIZATION_TAG(angle01);
KX_SERIALIZATION_TAG(fov01);
KX_SERIALIZATION_TAG(numMarkers);
KX_SERIALIZATION_TAG(pillarLength);
KX_SERIALIZATION_TAG(proportions);
KX_SERIALIZATION_TAG(name);
KX_SERIALIZATION_TAG(defaultFovDeg);
KX_SERIALIZATION_TAG(pillarsVerticalOffset);
KX_SERIALIZATION_TAG(allowGarbagePillars);
KX_SERIALIZATION_TAG(pillars);
KX_SERIALIZATION_TAG(scheme);

using Position = Structure<Field<x, Pod<float>>, Field<y, Pod<float>>, Field<z, Pod<float>>>;
using ItemVersion0 = Structure<Field<position, Position>, Field<kind, Pod<std::uint8_t>>>;
using Item = Structure<Field<position, Position>, Field<kind, Pod<std::uint8_t>>, Field<angle01, Pod<float>>,
                       Field<fov01, Pod<float>>>;
using SchemeVersion0 = Structure<Field<numMarkers, Pod<std::uint8_t>>, Field<pillarLength, Pod<float>>,
                                 Field<proportions, Vector<Vector<Pod<float>>>>, Field<name, String>>;
using Scheme = Structure<Field<numMarkers, Pod<std::uint8_t>>, Field<pillarLength, Pod<float>>,
                         Field<proportions, Vector<Vector<Pod<float>>>>, Field<name, String>,
                         Field<defaultFovDeg, Pod<float>>, Field<pillarsVerticalOffset, Pod<float>>,
                         Field<allowGarbagePillars, Pod<bool>>>;

using LayoutVersion0 = Structure<Field<pillars, Vector<ItemVersion0>>, Field<scheme, SchemeVersion0>>;
using LayoutVersion1 = Structure<Field<pillars, Vector<Item>>, Field<scheme, SchemeVersion0>>;
using Layout = Structure<Field<pillars, Vector<Item>>, Field<scheme, Scheme>>;

struct ConverterVersion0to1 {
    using Previous = Versioned<0, LayoutVersion0>;

    static LayoutVersion1 convert(const LayoutVersion0& older)
    {
        LayoutVersion1 newer;
        for (const auto& item : older.get<pillars>()) {
            newer.get<pillars>().push_back(Item(item.get<position>(), item.get<kind>(), 0.0f, 1.0f));
        }
        newer.get<scheme>() = older.get<scheme>();
        return newer;
    }
};

struct ConverterVersion1to2 {
    using Previous = Versioned<1, LayoutVersion1, ConverterVersion0to1>;

    static Layout convert(const LayoutVersion1& older)
    {
        const auto& schemeA = older.get<scheme>();
        return Layout(older.get<pillars>(),
                      Scheme(schemeA.get<numMarkers>(), schemeA.get<pillarLength>(), schemeA.get<proportions>(),
                             schemeA.get<name>(), 360.0f, 0.0f, older.get<pillars>().size() == 2));
    }
};

using Record = Versioned<2, Layout, ConverterVersion1to2>;

} // namespace LayoutRecord

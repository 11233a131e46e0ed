#pragma once
// The pillars data record, versions 0 to 2, in the record format of the environments.

#include <kestrovanix/pillars/Pillar.h>
#include <kestrovanix/pillars/Scheme.h>

#include <kestrovanix/serialization/Serialization.h>

#include <cstdint>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Pillars::Serialization {

namespace Tags {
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
}  // namespace Tags

namespace KS = KestrovanixSerialization;
template <class Tag, class Kind>
using F = KS::Field<Tag, Kind>;
using Float = KS::Pod<float>;
using Byte = KS::Pod<std::uint8_t>;

using PositionRecord = KS::Structure<F<Tags::x, Float>, F<Tags::y, Float>, F<Tags::z, Float>>;
// 13 bytes.
using PillarRecord = KS::Structure<F<Tags::position, PositionRecord>, F<Tags::kind, Byte>>;
// 21 bytes.
using DirectedPillarRecord = KS::Structure<F<Tags::position, PositionRecord>, F<Tags::kind, Byte>,
                                           F<Tags::angle01, Float>, F<Tags::fov01, Float>>;

#define KX_PILLARS_SCHEME_PART_A                                                                                  \
    F<Tags::numMarkers, Byte>, F<Tags::pillarLength, Float>, F<Tags::proportions, KS::Vector<KS::Vector<Float>>>, \
        F<Tags::name, KS::String>
using SchemeRecordA = KS::Structure<KX_PILLARS_SCHEME_PART_A>;
using SchemeRecordAB =
    KS::Structure<KX_PILLARS_SCHEME_PART_A, F<Tags::defaultFovDeg, Float>, F<Tags::pillarsVerticalOffset, Float>,
                  F<Tags::allowGarbagePillars, KS::Pod<bool>>>;
#undef KX_PILLARS_SCHEME_PART_A

using ContentVersion0 = KS::Structure<F<Tags::pillars, KS::Vector<PillarRecord>>, F<Tags::scheme, SchemeRecordA>>;
using ContentVersion1 =
    KS::Structure<F<Tags::pillars, KS::Vector<DirectedPillarRecord>>, F<Tags::scheme, SchemeRecordA>>;
using ContentVersion2 =
    KS::Structure<F<Tags::pillars, KS::Vector<DirectedPillarRecord>>, F<Tags::scheme, SchemeRecordAB>>;

using SerializationVersion0 = KS::Versioned<0, ContentVersion0>;

// Pillars face no particular way and see all round.
struct SerializerConverterVersion0to1 {
    using Previous = SerializationVersion0;
    static ContentVersion1 convert(const ContentVersion0& older);
};
using SerializationVersion1 = KS::Versioned<1, ContentVersion1, SerializerConverterVersion0to1>;

// Part B gets its defaults; garbage pillars are allowed exactly when the record holds two
// pillars, as layouts of that time were matched.
struct SerializerConverterVersion1to2 {
    using Previous = SerializationVersion1;
    static ContentVersion2 convert(const ContentVersion1& older);
};
using SerializationVersion2 = KS::Versioned<2, ContentVersion2, SerializerConverterVersion1to2>;

// Reads a record of any version and replaces pillars and every field of scheme.
void deserialize(const std::vector<unsigned char>& data, std::vector<DirectedPillar>& pillars, Scheme& scheme);

// The current version's bytes; kinds and numMarkers keep their low 8 bits.
std::vector<unsigned char> serialize(const std::vector<DirectedPillar>& pillars, const Scheme& scheme);

}  // namespace Kestrovanix::Zyl::Environment::Pillars::Serialization

/*
 * Moves pillar layouts between the in-memory types and the byte record. Writing goes straight to
 * version 2. Reading asks for version 2 as well, and older records are lifted one version at a
 * time by the two converters, so the copying code handles a single shape. Pillar order is kept
 * throughout, because the environment uses a pillar's list index as its id.
 */
#include <kestrovanix/pillars/PillarsSerialization.h>

namespace Kestrovanix::Zyl::Environment::Pillars::Serialization {
namespace {

vec3 toVector(const PositionRecord& p) {
    return {p.get<Tags::x>(), p.get<Tags::y>(), p.get<Tags::z>()};
}
PositionRecord toRecord(const vec3& v) {
    return PositionRecord(v.x(), v.y(), v.z());
}

}  // namespace

ContentVersion1 SerializerConverterVersion0to1::convert(const ContentVersion0& older) {
    ContentVersion1 newer;
    for (const PillarRecord& pillar : older.get<Tags::pillars>()) {
        newer.get<Tags::pillars>().push_back(
            DirectedPillarRecord(pillar.get<Tags::position>(), pillar.get<Tags::kind>(), 0.0f, 1.0f));
    }
    newer.get<Tags::scheme>() = older.get<Tags::scheme>();
    return newer;
}

ContentVersion2 SerializerConverterVersion1to2::convert(const ContentVersion1& older) {
    ContentVersion2 newer;
    newer.get<Tags::pillars>() = older.get<Tags::pillars>();
    const SchemeRecordA& a = older.get<Tags::scheme>();
    // Two pillars turn garbage pillars on; one or three leave them off. Version 0 records meet the
    // same rule, since they arrive here after the first step.
    const bool twoPillars = older.get<Tags::pillars>().size() == 2;
    // Arguments follow the record's field order. Swapping the two neighbouring floats, 360 for the
    // field of view and 0 for the vertical offset, would still compile.
    newer.get<Tags::scheme>() =
        SchemeRecordAB(a.get<Tags::numMarkers>(), a.get<Tags::pillarLength>(), a.get<Tags::proportions>(),
                       a.get<Tags::name>(), 360.0f, 0.0f, twoPillars);
    return newer;
}

void deserialize(const std::vector<unsigned char>& data, std::vector<DirectedPillar>& pillars, Scheme& scheme) {
    const ContentVersion2 content = SerializationVersion2::deserialize(data);
    // Both results are built in locals and moved out at the end, so a throw on the way leaves the
    // caller's pillars and scheme untouched.
    std::vector<DirectedPillar> read;
    read.reserve(content.get<Tags::pillars>().size());
    for (const DirectedPillarRecord& item : content.get<Tags::pillars>()) {
        read.push_back({toVector(item.get<Tags::position>()), item.get<Tags::kind>(), item.get<Tags::angle01>(),
                        item.get<Tags::fov01>()});
    }
    const SchemeRecordAB& s = content.get<Tags::scheme>();
    Scheme readScheme;
    readScheme.numMarkers = s.get<Tags::numMarkers>();
    readScheme.pillarLength = s.get<Tags::pillarLength>();
    readScheme.name = s.get<Tags::name>();
    readScheme.proportions = s.get<Tags::proportions>();
    readScheme.defaultFovDeg = s.get<Tags::defaultFovDeg>();
    readScheme.pillarsVerticalOffset = s.get<Tags::pillarsVerticalOffset>();
    readScheme.allowGarbagePillars = s.get<Tags::allowGarbagePillars>();
    pillars = std::move(read);
    scheme = std::move(readScheme);
}

std::vector<unsigned char> serialize(const std::vector<DirectedPillar>& pillars, const Scheme& scheme) {
    ContentVersion2 content;
    for (const DirectedPillar& pillar : pillars) {
        // A kind of 300 would be stored as 300 - 256 = 44, so kinds must stay below 256;
        // SingleMarkerKind, 111, fits.
        content.get<Tags::pillars>().push_back(DirectedPillarRecord(
            toRecord(pillar.position), static_cast<std::uint8_t>(pillar.kind), pillar.angle01, pillar.fov01));
    }
    content.get<Tags::scheme>() =
        SchemeRecordAB(static_cast<std::uint8_t>(scheme.numMarkers), scheme.pillarLength, scheme.proportions,
                       scheme.name, scheme.defaultFovDeg, scheme.pillarsVerticalOffset, scheme.allowGarbagePillars);
    return SerializationVersion2::serialize(content);
}

}  // namespace Kestrovanix::Zyl::Environment::Pillars::Serialization

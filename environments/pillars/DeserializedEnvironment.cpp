/*
 * Reads a pillar layout back from text: Base64 decoding yields the bytes, and one call of the
 * record reader fills both the pillars and the scheme. The scheme goes out as a newly created
 * object built from the stored one.
 */
#include "DeserializedEnvironment.h"

#include "SchemeData.h"

#include <kestrovanix/pillars/PillarsSerialization.h>

namespace Kestrovanix::Zyl::Environment::Pillars {

DeserializedEnvironment::DeserializedEnvironment(const std::string& text) {
    std::vector<DirectedPillar> pillars;
    Serialization::deserialize(KestrovanixSerialization::Base64Converter::decode(text), pillars, _scheme);
    for (const DirectedPillar& pillar : pillars) {
        _pillars.push_back({pillar.position, static_cast<std::uint32_t>(pillar.kind), pillar.angle01, pillar.fov01});
    }
}

void DeserializedEnvironment::getScheme(IScheme& scheme) const {
    scheme = InterfaceContract::ObjectPtr<SchemeData>::create(_scheme).as<IScheme>();
}

}  // namespace Kestrovanix::Zyl::Environment::Pillars

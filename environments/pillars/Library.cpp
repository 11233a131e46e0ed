#include "Library.h"

#include "DeserializedEnvironment.h"
#include "SchemeData.h"

#include <kestrovanix/environment/ZylEnvironmentLibrary.h>

#include <stdexcept>

namespace Kestrovanix::Zyl::Environment::Pillars {
namespace {

using InterfaceContract::ObjectPtr;

// A scheme as an IScheme describes it. It has no name to read, so the name stays empty.
Scheme schemeOf(const IScheme& source) {
    Scheme scheme;
    std::uint32_t numMarkers = 0;
    source.getNumMarkersPerPillar(numMarkers);
    if (numMarkers < 2) throw std::runtime_error("wrong numMarkersPerPillar value");
    scheme.numMarkers = numMarkers;
    source.getPillarLength(scheme.pillarLength);
    InterfaceContract::LongBool strict;
    source.getStrictMatch(strict);
    scheme.allowGarbagePillars = !strict;
    source.getDefaultFovDeg(scheme.defaultFovDeg);
    source.getPillarsVerticalOffset(scheme.pillarsVerticalOffset);
    if (scheme.numMarkers <= 2) {
        scheme.proportions.assign(1, {});
        return scheme;
    }
    // The kind count is asked again before every kind, as the scheme may be any IScheme.
    for (std::uint32_t kind = 0;; ++kind) {
        std::uint32_t kinds = 0;
        source.getNumPillarsKinds(kinds);
        if (kind >= kinds) break;
        source.getProportions(kind, scheme.proportions.emplace_back());
    }
    return scheme;
}

// The built-in schemes, made afresh for every look-up.
std::vector<Scheme> builtInSchemes() {
    return {Scheme::Kestrovanix()};
}

}  // namespace

std::string Library::serialize(const std::vector<PillarData>& pillars, IScheme scheme) {
    const Scheme described = schemeOf(scheme);
    std::vector<DirectedPillar> directed;
    for (const PillarData& pillar : pillars)
        directed.push_back({pillar.position, pillar.kind, pillar.angle01, pillar.fov01});
    return KestrovanixSerialization::Base64Converter::encode(Serialization::serialize(directed, described));
}

void Library::serialize(std::span<const PillarData> pillars, const IScheme& scheme, std::string& text) const {
    if (!scheme) throw std::invalid_argument("no scheme given to serialize");
    text = serialize(std::vector<PillarData>(pillars.begin(), pillars.end()), scheme);
}

void Library::deserialize(std::string_view text, IDeserializedEnvironment& environment) const {
    environment = ObjectPtr<DeserializedEnvironment>::create(std::string(text)).as<IDeserializedEnvironment>();
}

void Library::getSchemeByName(std::string_view name, IScheme& scheme) const {
    for (Scheme& builtIn : builtInSchemes()) {
        if (builtIn.name == name) {
            scheme = ObjectPtr<SchemeData>::create(std::move(builtIn)).as<IScheme>();
            return;
        }
    }
    // An unknown name is no error: the caller tests the reference.
    scheme = IScheme();
}

}  // namespace Kestrovanix::Zyl::Environment::Pillars

KX_ENVIRONMENT_LIBRARY_ENTRY_POINT(Kestrovanix::Zyl::Environment::Pillars::Library,
                                   Kestrovanix::Zyl::Environment::Pillars::ILibrary)

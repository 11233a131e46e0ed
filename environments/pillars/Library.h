#pragma once

#include "ZylEnvironmentPillarsConstructor.h"

#include <kestrovanix/pillars/ILibrary.h>
#include <kestrovanix/pillars/ManyPillarsEnvironment.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Pillars {

// The plug-in's library object: stateless, one per getLibraryInterface call.
class Library : public ZylEnvironmentPillarsConstructor<ManyPillarsEnvironment>,
                public InterfaceContract::Implements<Library, InterfaceContract::InterfacedObject, ILibrary> {
public:
    using ZylEnvironmentPillarsConstructor<ManyPillarsEnvironment>::createEnvironment;

    // The data text of a layout; the scheme is read through its slots.
    static std::string serialize(const std::vector<PillarData>& pillars, IScheme scheme);

    // ILibrary. The scheme is held for the call only; an empty one is refused.
    void serialize(std::span<const PillarData> pillars, const IScheme& scheme, std::string& text) const;
    void deserialize(std::string_view text, IDeserializedEnvironment& environment) const;
    void getSchemeByName(std::string_view name, IScheme& scheme) const;
};

}  // namespace Kestrovanix::Zyl::Environment::Pillars

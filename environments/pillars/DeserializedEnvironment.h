#pragma once

#include <kestrovanix/pillars/IDeserializedEnvironment.h>
#include <kestrovanix/pillars/Scheme.h>

#include <vector>

namespace Kestrovanix::Zyl::Environment::Pillars {

// A layout read back from its data text, held by value.
class DeserializedEnvironment
    : public InterfaceContract::Implements<DeserializedEnvironment, InterfaceContract::InterfacedObject,
                                           IDeserializedEnvironment> {
public:
    // Throws the Base64 and record readers' errors.
    explicit DeserializedEnvironment(const std::string& text);

    void getPillars(std::vector<PillarData>& pillars) const { pillars = _pillars; }
    void getScheme(IScheme& scheme) const;

private:
    std::vector<PillarData> _pillars;
    Scheme _scheme;
};

}  // namespace Kestrovanix::Zyl::Environment::Pillars

/*
 * Adapts a plain Scheme to the slots of IScheme. Getters copy a value out through their reference
 * argument and setters write straight into the held scheme, while access to a single kind's
 * proportions goes through a range-checked lookup. Setters do not compare fields with each other,
 * so the caller keeps numMarkers and the proportion lists consistent.
 */
#pragma once

#include <kestrovanix/pillars/IScheme.h>
#include <kestrovanix/pillars/Scheme.h>

#include <cstdint>
#include <span>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Pillars {

// A scheme behind IScheme; every object holds its own copy. Writes must not overlap other
// calls on the same object.
class SchemeData : public InterfaceContract::Implements<SchemeData, InterfaceContract::InterfacedObject, IScheme> {
public:
    SchemeData() = default;
    explicit SchemeData(Scheme scheme) : _scheme(std::move(scheme)) {}

    void getNumMarkersPerPillar(std::uint32_t& value) const { value = static_cast<std::uint32_t>(_scheme.numMarkers); }
    void setNumMarkersPerPillar(std::uint32_t value) { _scheme.numMarkers = value; }
    void getPillarLength(float& value) const { value = _scheme.pillarLength; }
    void setPillarLength(float value) { _scheme.pillarLength = value; }
    void getDefaultFovDeg(float& value) const { value = _scheme.defaultFovDeg; }
    void setDefaultFovDeg(float value) { _scheme.defaultFovDeg = value; }
    void getPillarsVerticalOffset(float& value) const { value = _scheme.pillarsVerticalOffset; }
    void setPillarsVerticalOffset(float value) { _scheme.pillarsVerticalOffset = value; }
    // Strictness is stored inverted, so a default-constructed scheme, which allows no garbage
    // pillars, reports strict.
    void getStrictMatch(InterfaceContract::LongBool& strict) const { strict = !_scheme.allowGarbagePillars; }
    void setStrictMatch(InterfaceContract::LongBool strict) { _scheme.allowGarbagePillars = !strict; }
    // Must come before setProportions for a new kind. Going from 3 kinds to 5 adds empty lists for
    // kinds 3 and 4; going down to 2 drops kind 2 with its values.
    void setNumPillarsKinds(std::uint32_t count) { _scheme.proportions.resize(count); }
    void getNumPillarsKinds(std::uint32_t& count) const {
        count = static_cast<std::uint32_t>(_scheme.proportions.size());
    }
    void getProportions(std::uint32_t kind, std::vector<float>& proportions) const { proportions = kindAt(kind); }
    // Replaces the whole list, whose length becomes that of the span; an unknown kind throws
    // before anything changes.
    void setProportions(std::span<const float> proportions, std::uint32_t kind) {
        kindAt(kind).assign(proportions.begin(), proportions.end());
    }

    // The reference lives only as long as this object and shows later setter calls; copy it to
    // keep a snapshot.
    const Scheme& scheme() const { return _scheme; }

private:
    // Throws std::invalid_argument for a kind the scheme does not have.
    const std::vector<float>& kindAt(std::uint32_t kind) const;
    std::vector<float>& kindAt(std::uint32_t kind);

    Scheme _scheme;
};

}  // namespace Kestrovanix::Zyl::Environment::Pillars

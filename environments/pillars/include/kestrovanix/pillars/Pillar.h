#pragma once

#include <kestrovanix/pillars/Scheme.h>

#include <kestrovanix/math/vector.h>

#include <cstddef>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Pillars {

using vec3 = KestrovanixMath::vector<float, 3>;

// A pillar of this kind is one lone marker at its position; it never names a scheme kind.
constexpr std::size_t SingleMarkerKind = 111;

struct Pillar {
    vec3 position;  // base point, metres
    std::size_t kind = 0;

    // The pillar's markers in world coordinates, bottom first. A kind the scheme does not
    // have gives the bottom and top markers only.
    std::vector<vec3> getMarkers(const Scheme& scheme) const;
};

struct DirectedPillar {
    vec3 position;
    std::size_t kind = 0;
    float angle01 = 0.0f;  // facing direction, fraction of a full turn
    float fov01 = 1.0f;    // field of view, fraction of a full turn

    Pillar pillar() const { return {position, kind}; }
    std::vector<vec3> getMarkers(const Scheme& scheme) const { return pillar().getMarkers(scheme); }
};

}  // namespace Kestrovanix::Zyl::Environment::Pillars

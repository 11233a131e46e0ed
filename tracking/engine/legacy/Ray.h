#pragma once

#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/OpticRay.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking::Legacy {

using Environment::MarkerIndex;

// Index of a ray within its frame.
using RayIndex = std::uint32_t;
constexpr RayIndex NoRay = 0xFFFFFFFF;

// Values above this are never marker indices.
constexpr MarkerIndex LastMarkerIndex = 0xFFFFFFF0;

constexpr bool isMarkerIndex(MarkerIndex m) {
    return m <= LastMarkerIndex;
}

// One ray of a legacy frame: the optics data of its image point, its link to the previous
// frame and the marker it was identified as.
struct Ray {
    KestrovanixMath::vector<float, 2> middle;         // measured middle-plane point
    KestrovanixMath::matrix<float, 2, 3> derivative;  // of the middle-plane point, as in OpticRay
    KestrovanixMath::vector<float, 3> ray;            // unit direction, tracker frame
    float size = 0;                                   // spot size, weighs the ray in the optimisation
    RayIndex previous = NoRay;
    MarkerIndex marker = Environment::NoMarker;
    // The marker came from a full match, not from a match by position or from spreading one.
    bool confirmed = false;

    static Ray of(const OpticRay& optic) { return {optic.middle, optic.derivative, optic.ray, optic.size}; }
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

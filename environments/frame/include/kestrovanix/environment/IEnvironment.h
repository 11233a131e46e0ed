#pragma once
// The model of a tracking area as the tracking engine sees it: its markers and the matching
// of camera rays to them.

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/vector.h>

#include <cstdint>
#include <type_traits>

namespace Kestrovanix::Zyl::Environment {

using vec3 = KestrovanixMath::vector<float, 3>;

// Index into an environment's marker list; values above 0xFFFFFFF0 are never indices.
using MarkerIndex = uint32_t;
// A ray that matched no marker.
constexpr MarkerIndex NoMarker = 0xFFFFFFFF;
// A match the optimizer dropped, or a ray that matchByPosition finds ambiguous.
constexpr MarkerIndex DroppedMarker = 0xFFFFFFFE;

// These cross the interface by value and inside arrays.
static_assert(sizeof(vec3) == 12 && std::is_trivially_copyable_v<vec3>);
static_assert(sizeof(KestrovanixMath::poseP3Q<float>) == 28);

using InterfaceContract::IInterface;

// Rays are directions seen from the tracker; positions and markers are in the environment's
// frame. Every list out holds one MarkerIndex per ray, in ray order.
KX_INTERFACE(IEnvironment, IInterface, "c257c858-f296-43b7-b6b5-c14b9afb1a13",
             (isMutable, Out<InterfaceContract::LongBool>), (getMarkers, OutArray<vec3>),
             (filterRay, In<vec3>, In<vec3>, Out<InterfaceContract::LongBool>),
             (match, InArray<vec3>, OutArray<MarkerIndex>, InOut<KestrovanixMath::poseP3Q<float>>,
              Out<InterfaceContract::LongBool>),
             (matchByPosition, InArray<vec3>, In<vec3>, OutArray<MarkerIndex>));

}  // namespace Kestrovanix::Zyl::Environment

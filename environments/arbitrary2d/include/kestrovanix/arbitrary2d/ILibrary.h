#pragma once

#include <kestrovanix/environment/IEnvironmentConstructor.h>

#include <type_traits>

namespace Kestrovanix::Zyl::Environment::Arbitrary2D {

// A point of the layout: x and y in the plane of the markers, metres.
using vec2 = KestrovanixMath::vector<float, 2>;
static_assert(sizeof(vec2) == 8 && std::is_trivially_copyable_v<vec2>);

// A layout read back from its data text, exactly as the record holds it.
//  - getMarkers: the points in record order.
//  - getFloor: true when the markers lie on a floor, false for a ceiling.
KX_INTERFACE(IDeserializedEnvironment, IInterface, "7DBBED9F-593B-426E-A9FF-CB8769293940", (getMarkers, OutArray<vec2>),
             (getHeight, Out<float>), (getFloor, Out<InterfaceContract::LongBool>));

// The plug-in's library interface. createEnvironment takes the data text written by serialize.
//  - serialize(markers, height, floor, out): the data text of that layout (URL-safe Base64,
//    no "="); any number of points, even fewer than createEnvironment accepts.
//  - deserialize(data, out): a new layout object holding the record; out gets one reference.
KX_INTERFACE(ILibrary, IEnvironmentConstructor, "c2df5d47-1d06-4467-93dc-46ccb7cbc320",
             (serialize, InArray<vec2>, In<float>, In<InterfaceContract::LongBool>, OutString),
             (deserialize, InString, OutItf<IDeserializedEnvironment>));

}  // namespace Kestrovanix::Zyl::Environment::Arbitrary2D

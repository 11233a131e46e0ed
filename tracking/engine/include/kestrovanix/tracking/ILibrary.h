#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/ITrackingCotask.h>
#include <kestrovanix/tracking/ITrackingDataCotask.h>

namespace Kestrovanix::Zyl::Tracking {

// The tracking library's face, handed out by its getLibraryInterface.
//  - createPlacement(code, out): the pose of a placement code (Base64 of a versioned record of
//    a position and three angles); out is written only on success.
//  - encodePlacement(position, angles, out): the 34-character code of a position (metres) and
//    rotation angles about X, Y and Z (radians).
//  - createTrackingCotaskConstructor(out), createTrackingDataCotaskConstructor(out): a new
//    constructor per call; it holds no reference to the library.
KX_INTERFACE(ILibrary, InterfaceContract::IInterface, "ad4034ee-b77a-4e1f-a55a-c4b30a469a24",
             (createPlacement, InString, Out<KestrovanixMath::poseP3Q<float>>),
             (encodePlacement, In<KestrovanixMath::vector<float, 3>>, In<KestrovanixMath::vector<float, 3>>, OutString),
             (createTrackingCotaskConstructor, OutItf<ITrackingCotaskConstructor>),
             (createTrackingDataCotaskConstructor, OutItf<ITrackingDataCotaskConstructor>));

static_assert(sizeof(ILibrary::Table) == 7 * sizeof(void*));

}  // namespace Kestrovanix::Zyl::Tracking

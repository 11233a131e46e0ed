#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// Asked of an environment that reports isMutable by the optimizer of the legacy tracking
// variants; not the interface of the same name that the default variant asks for.
//  - addFrame(sizes, rays, middles, sphereD, up, derivatives, out): the rays of the newest frame,
//    field by field in ray order, the optics' sphere distance and the frame's measured up
//    direction; the out value is not used.
//  - getRevision(out): changes whenever the marker list changes; negative while the environment
//    has no usable list.
KX_INTERFACE(IMutableEnvironment, InterfaceContract::IInterface, "e664544b-afd5-4723-949a-9a888526ef97",
             (addFrame, InArray<float>, InArray<KestrovanixMath::vector<float, 3>>,
              InArray<KestrovanixMath::vector<float, 2>>, In<float>, In<KestrovanixMath::vector<float, 3>>,
              InArray<KestrovanixMath::matrix<float, 2, 3>>, Out<InterfaceContract::LongBool>),
             (getRevision, Out<std::int32_t>));

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

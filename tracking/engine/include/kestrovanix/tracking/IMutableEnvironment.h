#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking {

// Offered by an environment whose marker list may change while tracking (isMutable true).
//  - update(sphereD, sizes, directions, middlePoints, derivatives, up, out): the rays of the
//    newest frame, field by field in ray order, and its up direction; the out value is unused.
//  - getUpdateId(out): changes whenever the marker list changes; negative while the
//    environment has no usable list.
KX_INTERFACE(IMutableEnvironment, InterfaceContract::IInterface, "e664544b-afd5-4723-94a9-89888526ef97",
             (update, In<float>, InArray<float>, InArray<KestrovanixMath::vector<float, 3>>,
              InArray<KestrovanixMath::vector<float, 2>>, InArray<KestrovanixMath::matrix<float, 2, 3>>,
              In<KestrovanixMath::vector<float, 3>>, Out<InterfaceContract::LongBool>),
             (getUpdateId, Out<std::int32_t>));

}  // namespace Kestrovanix::Zyl::Tracking

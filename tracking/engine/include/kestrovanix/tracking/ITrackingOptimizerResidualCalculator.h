#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/OpticRay.h>

namespace Kestrovanix::Zyl::Tracking {

// The optimizer's measurement model, for tools that inspect its cost. A calculator starts at
// the state it was made with and moves back in time only.
//  - leapBack(leap): steps back across the leap that led from the next older frame to the
//    current one; that frame becomes the current one.
//  - calculateRayResidual(point, ray, residual, squaredError, J_position, J_velocity,
//    J_rotation, J_bias): predicted minus observed middle-plane point of a ray of the current
//    frame against a world point (metres), and its derivatives by the reference state's
//    position, velocity, rotation (a world rotation applied on the left) and accelerometer
//    bias. A point at the projection centre, or one without a projection, fails with
//    0x80070057 and leaves every output as it was.
KX_INTERFACE(ITrackingOptimizerResidualCalculator, InterfaceContract::IInterface,
             "80544F55-4432-40F9-BEDB-5B1E94105463", (leapBack, InRef<InertialLeap<float>>),
             (calculateRayResidual, InRef<KestrovanixMath::vector<float, 3>>, InRef<OpticRay>,
              Out<KestrovanixMath::vector<float, 2>>, Out<float>, Out<KestrovanixMath::matrix<float, 2, 3>>,
              Out<KestrovanixMath::matrix<float, 2, 3>>, Out<KestrovanixMath::matrix<float, 2, 3>>,
              Out<KestrovanixMath::matrix<float, 2, 3>>));

}  // namespace Kestrovanix::Zyl::Tracking

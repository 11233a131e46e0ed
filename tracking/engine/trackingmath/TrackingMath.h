#pragma once

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/OpticRay.h>

namespace Kestrovanix::Zyl::Tracking::TrackingMath {

// At the unit direction P of the optics frame: minus the derivative of the middle-plane point
// (P.x, P.y) / |P + (0, 0, sphereD)| of the normalised P by P, i.e. its derivative by a
// displacement of the projection centre. Rows x and y.
KestrovanixMath::matrix<float, 2, 3> localPositionDerivativeByMiddleSpacePoint(
    const KestrovanixMath::vector<float, 3>& P, float sphereD);

// The ray of a corrected middle-plane point, with the point's derivative at that ray and its
// size (the image point's size / 256).
OpticRay opticRayFromMiddle(const KestrovanixMath::vector<double, 2>& middle, float sphereD, float size);

}  // namespace Kestrovanix::Zyl::Tracking::TrackingMath

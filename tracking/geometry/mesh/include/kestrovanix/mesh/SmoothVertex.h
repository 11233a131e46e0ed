#pragma once

#include "kestrovanix/math/vector.h"
#include "kestrovanix/mesh/CircularMesh.h"

namespace Kestrovanix::Zyl::GeometrySettings {

// One triangle corner of the interpolation: position, slope pair and value. The
// position is always double; T is the precision of the coefficients.
template <typename T>
struct SmoothVertex {
    Point2 position;
    T gx;
    T gy;
    T f;
};

// Cubic Bezier triangle through the corner values whose edge control values follow
// the corners' slope pairs; evaluated in double at the barycentric weights. At a
// corner it gives that corner's value; along an edge it depends on that edge only.
double smoothTriangleToBarycentric(const SmoothVertex<double>& c0, const SmoothVertex<double>& c1,
                                   const SmoothVertex<double>& c2, const KestrovanixMath::vector<double, 3>& weights);
double smoothTriangleToBarycentric(const SmoothVertex<float>& c0, const SmoothVertex<float>& c1,
                                   const SmoothVertex<float>& c2, const KestrovanixMath::vector<double, 3>& weights);

}  // namespace Kestrovanix::Zyl::GeometrySettings

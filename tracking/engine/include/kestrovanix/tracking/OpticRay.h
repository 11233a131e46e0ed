#pragma once
// One image point of a tracking frame. It crosses the contract in arrays, so its layout is
// fixed.

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>

#include <cstddef>
#include <type_traits>

namespace Kestrovanix::Zyl::Tracking {

struct OpticRay {
    // Corrected middle-plane point of the image point.
    KestrovanixMath::vector<float, 2> middle;
    // Minus the derivative of the middle-plane point by the ray point (the ray normalised
    // first), rows x and y: the derivative by a displacement of the projection centre.
    KestrovanixMath::matrix<float, 2, 3> derivative;
    // Unit ray in the optics frame.
    KestrovanixMath::vector<float, 3> ray;
    // Image point size (the tracker's 24.8 fixed-point size as a float).
    float size = 0;
};

static_assert(std::is_trivially_copyable_v<OpticRay> && std::is_standard_layout_v<OpticRay>);
static_assert(sizeof(OpticRay) == 48 && alignof(OpticRay) == 4);
static_assert(offsetof(OpticRay, derivative) == 8 && offsetof(OpticRay, ray) == 32 && offsetof(OpticRay, size) == 44);

}  // namespace Kestrovanix::Zyl::Tracking

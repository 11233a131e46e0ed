#pragma once

#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/vector.h>

#include <string>
#include <string_view>

namespace Kestrovanix::Zyl::Tracking {

// The placement code: Base64 of version 0, a position and three rotation angles (about X, Y
// and Z, radians), each as three little-endian floats.

// The pose of a code: the position as written, the rotation Ry * Rx * Rz. Throws
// std::runtime_error for a text that is not Base64, a record of another version or one
// that ends early.
KestrovanixMath::poseP3Q<float> createPlacement(std::string_view code);

// The 34-character code, URL-safe alphabet without "=".
std::string encodePlacement(const KestrovanixMath::vector<float, 3>& position,
                            const KestrovanixMath::vector<float, 3>& angles);

}  // namespace Kestrovanix::Zyl::Tracking

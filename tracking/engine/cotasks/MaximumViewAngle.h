#pragma once
// The node property "sys/MaximumViewAngle.b" and the view limit it gives: the squared
// middle-plane radius of a ray at that angle from the optical axis.

#include <kestrovanix/contract/ExceptionCode.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace Kestrovanix::Zyl::Tracking {

inline constexpr float largestViewAngle = 3.1415927f;

// One little-endian f32 in radians, 0 to pi; anything else raises an
// InterfaceContract::Exception (0x80004005) naming what is wrong.
inline float readMaximumViewAngle(std::span<const std::uint8_t> bytes) {
    const auto reject = [](const char* message) {
        throw InterfaceContract::Exception(InterfaceContract::Codes::Fail, message);
    };
    if (bytes.size() != sizeof(float)) reject("MaximumViewAngle: Invalid format");
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < sizeof bits; ++i) bits |= std::uint32_t{bytes[i]} << (8 * i);
    const float angle = std::bit_cast<float>(bits);
    if (std::isnan(angle)) reject("MaximumViewAngle: Invalid format");
    if (angle < 0.0f) reject("MaximumViewAngle: Angle too small");
    if (angle > largestViewAngle) reject("MaximumViewAngle: Angle too big");
    return angle;
}

// The ray (0, sin angle, cos angle) seen from (0, 0, -sphereD).
inline float viewLimitOf(float angle, float sphereD) {
    const float s = std::sin(angle);
    const float c = std::cos(angle) + sphereD;
    const double n = std::sqrt(static_cast<double>(s) * s + static_cast<double>(c) * c);
    const double x = s / n;
    const double z = c / n;
    // Beyond 90 degrees the middle-plane radius exceeds 1; at the full half-turn it is unbounded.
    const double beyond = 1.0 - z * z;
    const double limit =
        z >= 0.0 ? x * x : (beyond > 0.0 ? (x / beyond) * (x / beyond) : std::numeric_limits<double>::infinity());
    return static_cast<float>(limit);
}

}  // namespace Kestrovanix::Zyl::Tracking

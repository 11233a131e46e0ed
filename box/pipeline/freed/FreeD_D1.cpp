#include "freed/FreeD_D1.h"

#include <cmath>
#include <limits>

namespace Kestrovanix::FreeDProtocol {
namespace {

constexpr double degreesPerRadian = 57.29578f;
// |t| beyond this is the gimbal-lock band: the camera looks straight up or down.
constexpr float verticalLimit = 0.4999995f;

struct Angles {
    float pan;
    float tilt;
    float roll;
};

float degrees(double radians) {
    return static_cast<float>(radians * degreesPerRadian);
}

// The roll of a vertical camera: pan and the turn about the view axis merge into one angle.
float verticalRoll(float signedPan, double z, double w) {
    const float sum = static_cast<float>(signedPan - 2.0 * std::atan2(z, w) * degreesPerRadian);
    const float roll = std::fmod(sum, 360.0f);
    return roll < 0 ? roll + 360.0f : roll;
}

Angles eulerAngles(const KestrovanixMath::quaternion<float>& q) {
    const float t = q.y * q.z - q.x * q.w;
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const float pan = degrees(std::atan2(2.0 * (x * z + w * y), 1.0 - 2.0 * (x * x + y * y)));
    if (t < -verticalLimit) return {pan, -90.0f, verticalRoll(-pan, z, w)};
    if (t > verticalLimit) return {pan, 90.0f, verticalRoll(pan, z, w)};
    return {pan, degrees(std::asin(2.0 * t)), degrees(std::atan2(-2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z)))};
}

// A float cast to int32 is undefined for NaN and out of range, and the platforms differ:
// NaN gives 0 and the rest saturates, so only the low bits of a sane value wrap.
std::int32_t truncSaturated(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Only +-256 degrees survive 24 bits; the same orientation within (-180, 180] always does.
float wireAngle(float degrees) {
    if (degrees > 180.0f) return degrees - 360.0f;
    if (degrees <= -180.0f) return degrees + 360.0f;
    return degrees;
}

void put24(Packet& packet, std::size_t offset, std::uint32_t value) {
    packet[offset] = static_cast<std::uint8_t>(value >> 16);
    packet[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    packet[offset + 2] = static_cast<std::uint8_t>(value);
}

void putScaled(Packet& packet, std::size_t offset, float value, float scale) {
    put24(packet, offset, static_cast<std::uint32_t>(truncSaturated(value * scale)));
}

std::uint8_t checksum(const Packet& packet) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < packetSize; ++i) sum = static_cast<std::uint8_t>(sum + packet[i]);
    return static_cast<std::uint8_t>(0x40 - sum);
}

}  // namespace

FreeD_D1 encodeFreeD_D1(const Zyl::Tracking::State& state, std::uint8_t cameraId, const std::optional<int>& focus,
                        const std::optional<int>& zoom, const std::optional<int>& iris, Packet& packet) {
    const Angles angles = eulerAngles(state.pose.rotation);
    const auto& position = state.pose.position;
    const auto irisBits = static_cast<std::uint32_t>(iris.value_or(0));

    FreeD_D1 record;
    record.cameraId = cameraId;
    record.pan = angles.pan;
    record.tilt = angles.tilt;
    record.roll = angles.roll;
    record.x = position[0] * 1000.0f;
    record.y = position[2] * 1000.0f;
    record.z = position[1] * 1000.0f;
    record.zoom = static_cast<std::uint32_t>(zoom.value_or(0));
    record.focus = static_cast<std::uint32_t>(focus.value_or(0));
    record.spare = {static_cast<std::uint8_t>(irisBits >> 8), static_cast<std::uint8_t>(irisBits)};

    packet[0] = 0xD1;
    packet[1] = cameraId;
    putScaled(packet, 2, wireAngle(record.pan), 32768.0f);
    putScaled(packet, 5, wireAngle(record.tilt), 32768.0f);
    putScaled(packet, 8, wireAngle(record.roll), 32768.0f);
    putScaled(packet, 11, record.x, 64.0f);
    putScaled(packet, 14, record.y, 64.0f);
    putScaled(packet, 17, record.z, 64.0f);
    put24(packet, 20, record.zoom);
    put24(packet, 23, record.focus);
    packet[26] = record.spare[0];
    packet[27] = record.spare[1];
    packet[28] = checksum(packet);
    return record;
}

}  // namespace Kestrovanix::FreeDProtocol

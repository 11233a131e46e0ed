#pragma once
// The FreeD D1 camera-tracking packet and the decoded record of the last one sent: what the
// status board shows.

#include <kestrovanix/tracking/State.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Kestrovanix::FreeDProtocol {

struct FreeD_D1 {
    std::uint8_t cameraId = 0;
    float pan = 0;   // degrees, before scaling to the wire
    float tilt = 0;  // degrees
    float roll = 0;  // degrees
    float x = 0;     // millimetres: the state's position x
    float y = 0;     // millimetres: the state's position z
    float z = 0;     // millimetres: the state's position y
    std::uint32_t zoom = 0;
    std::uint32_t focus = 0;
    std::array<std::uint8_t, 2> spare{};  // iris bits 8-15, then bits 0-7
};

inline constexpr std::size_t packetSize = 29;
using Packet = std::array<std::uint8_t, packetSize>;

// Writes the packet for one state and returns its record; absent lens values go out as 0.
// Works on the caller's buffer and the stack only.
FreeD_D1 encodeFreeD_D1(const Zyl::Tracking::State& state, std::uint8_t cameraId, const std::optional<int>& focus,
                        const std::optional<int>& zoom, const std::optional<int>& iris, Packet& packet);

}  // namespace Kestrovanix::FreeDProtocol

#pragma once
// The decoded record of the last FreeD D1 packet sent: what the status board shows.

#include <array>
#include <cstdint>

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

}  // namespace Kestrovanix::FreeDProtocol

#pragma once

#include <cstdint>

namespace Kestrovanix::DeviceNetwork::Test {

// Service message numbers as the device writes them, kept apart from the library's own.
constexpr uint8_t Connect = 1;
constexpr uint8_t StatusTask = 4;
constexpr uint8_t Broadcast = 6;
constexpr uint8_t FeatureRequest = 7;

}  // namespace Kestrovanix::DeviceNetwork::Test

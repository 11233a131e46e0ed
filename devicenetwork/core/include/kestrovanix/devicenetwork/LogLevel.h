#pragma once
// Log levels of the device-network library; the numbers are spdlog's.

#include <cstdint>

namespace Kestrovanix::DeviceNetwork {

enum class LogLevel : uint32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
    Off = 6,
};

}  // namespace Kestrovanix::DeviceNetwork

#pragma once

#include <cstdint>

// spdlog levels of the two sinks (0 trace ... 6 off); the provider clamps what it reads.
struct LoggerSettings {
    std::int32_t consoleLevel = 3;
    std::int32_t syslogLevel = 2;

    bool operator==(const LoggerSettings&) const = default;
};

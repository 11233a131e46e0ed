#pragma once
// The library logger "Kdn" on standard output. It lives in the library's own spdlog registry:
// spdlog is compiled into the library with hidden symbols, so pattern and level changes here
// never reach the loggers of the process that loads the library.

#include <kestrovanix/devicenetwork/LogLevel.h>

#include <spdlog/logger.h>

#include <memory>

namespace Kestrovanix::DeviceNetwork {

class Log {
public:
    // Registered, with the library pattern and level Off, before anything can log.
    static const std::shared_ptr<spdlog::logger>& getLogger();

    // Levels 0 (Trace) to 6 (Off) apply to every logger of the library's registry and to the
    // loggers made later; any other value changes nothing.
    static void setLogLevel(LogLevel level);
};

}  // namespace Kestrovanix::DeviceNetwork

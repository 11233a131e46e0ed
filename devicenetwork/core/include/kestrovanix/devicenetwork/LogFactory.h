#pragma once
// The logger factory exported by libKestrovanixDeviceNetwork (C names, so that a client that
// binds the library by path finds them with dlsym). Loggers come from the library's own
// registry, apart from the client's loggers.

#include <kestrovanix/contract/Runtime.h>

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace Kestrovanix::DeviceNetwork {
using LogConstructor = std::shared_ptr<spdlog::logger> (*)(const std::string& name);
}

extern "C" {

// The library logger registered under name, else what the current log constructor makes of
// name; empty when the constructor is null.
KX_EXPORT std::shared_ptr<spdlog::logger> getLog(const std::string& name);

// Replaces the constructor that getLog uses for unknown names; null is allowed.
KX_EXPORT void setLogConstructor(Kestrovanix::DeviceNetwork::LogConstructor constructor);

// The initial constructor: a standard-output logger registered with the library's registry,
// which gives it the library's pattern and level.
KX_EXPORT std::shared_ptr<spdlog::logger> DefaultLogConstructor(const std::string& name);
}

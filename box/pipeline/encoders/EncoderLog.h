#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <utility>

namespace Kestrovanix::LensEncoderWrapper::Common {

// Writes a message when the encoder was given a logger; an empty logger keeps the encoder silent.
template <typename... Args>
void logTo(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
           spdlog::format_string_t<Args...> format, Args&&... args) {
    if (logger) logger->log(level, format, std::forward<Args>(args)...);
}

}  // namespace Kestrovanix::LensEncoderWrapper::Common

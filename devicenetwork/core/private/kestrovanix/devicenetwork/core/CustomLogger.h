#pragma once
// A logger that puts a tagged prefix in front of every message, e.g. the node prefix
// "N [0x{:x}] " with the node's session id.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace Kestrovanix::DeviceNetwork {

template <class T>
class CustomLogger {
public:
    // prefix is a format text whose one placeholder takes the tag.
    CustomLogger(std::shared_ptr<spdlog::logger> logger, std::string prefix, T tag)
        : _logger(std::move(logger)), _prefix(std::move(prefix)), _tag(std::move(tag)) {}

    // Formats nothing below the logger's level and never throws into the caller.
    template <class... Args>
    void log(spdlog::level::level_enum level, std::string_view format, const Args&... args) const noexcept {
        if (!_logger || !_logger->should_log(level)) return;
        try {
            std::string text;
            text.reserve(_prefix.size() + format.size());
            text.append(_prefix).append(format);
            _logger->log(level, fmt::runtime(text), _tag, args...);
        } catch (...) {
            // A message that cannot be built is dropped, as spdlog drops one it cannot write.
        }
    }

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::string _prefix;
    T _tag;
};

inline constexpr const char* NodeLogPrefix = "N [0x{:x}] ";

}  // namespace Kestrovanix::DeviceNetwork

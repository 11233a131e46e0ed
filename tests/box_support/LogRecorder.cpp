#include "kestrovanix/boxtest/LogRecorder.h"

#include <algorithm>

namespace KxTest {

std::vector<LogLine> LogRecorder::lines() const {
    const std::lock_guard lock(_linesMutex);
    return _lines;
}

std::size_t LogRecorder::count(spdlog::level::level_enum level, const std::string& text) const {
    const std::lock_guard lock(_linesMutex);
    return static_cast<std::size_t>(std::count(_lines.begin(), _lines.end(), LogLine{level, text}));
}

void LogRecorder::sink_it_(const spdlog::details::log_msg& message) {
    const std::lock_guard lock(_linesMutex);
    _lines.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
}

std::shared_ptr<spdlog::logger> recordingLogger(const std::shared_ptr<LogRecorder>& recorder) {
    auto logger = std::make_shared<spdlog::logger>("main", recorder);
    logger->set_level(spdlog::level::trace);
    return logger;
}

}  // namespace KxTest

/*
 * Builds a logger with the recorder as its sink, lowered to trace because spdlog's default level
 * drops debug messages.
 */
#include "kestrovanix/boxtest/LogRecorder.h"

namespace KxTest {

std::shared_ptr<spdlog::logger> recordingLogger(const std::shared_ptr<LogRecorder>& recorder) {
    auto logger = std::make_shared<spdlog::logger>("main", recorder);
    logger->set_level(spdlog::level::trace);
    return logger;
}

}  // namespace KxTest

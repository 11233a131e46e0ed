#pragma once
// What a part of the box logged: the shared recording sink behind a logger of the box's own name.

#include <kestrovanix/testsupport/LogRecorder.h>

#include <spdlog/logger.h>

#include <memory>

namespace KxTest {

// A logger "main" that passes everything to recorder alone.
std::shared_ptr<spdlog::logger> recordingLogger(const std::shared_ptr<LogRecorder>& recorder);

}  // namespace KxTest

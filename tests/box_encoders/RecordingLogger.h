#pragma once
// A logger of the encoders' own that keeps every message (all levels) in the shared recording
// sink; any thread may write to it.

#include <kestrovanix/testsupport/LogRecorder.h>

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrovanix::LensEncoderWrapper::Testing {

class RecordingLogger {
public:
    RecordingLogger()
        : _sink(std::make_shared<KxTest::LogRecorder>()), _logger(std::make_shared<spdlog::logger>("test", _sink)) {
        _logger->set_level(spdlog::level::trace);
    }

    const std::shared_ptr<spdlog::logger>& logger() const { return _logger; }

    std::vector<KxTest::LogLine> entries() const { return _sink->lines(); }
    // Messages equal to the text.
    std::size_t count(const std::string& text) const { return _sink->count(text); }
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
        return _sink->count(level, text);
    }

private:
    std::shared_ptr<KxTest::LogRecorder> _sink;
    std::shared_ptr<spdlog::logger> _logger;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Testing

#pragma once
// What a part logged, for tests that check its messages.

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KxTest {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;

    bool operator==(const LogLine&) const = default;
};

class LogRecorder : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() const;
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

private:
    mutable std::mutex _linesMutex;  // guards _lines against readers on other threads
    std::vector<LogLine> _lines;
};

// A logger "main" that passes everything to recorder alone.
std::shared_ptr<spdlog::logger> recordingLogger(const std::shared_ptr<LogRecorder>& recorder);

}  // namespace KxTest

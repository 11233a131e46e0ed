#pragma once
// A log sink that keeps what it is given, level and text, for tests that check a part's
// messages; any thread may write to it and read it. How it is attached to a library's logger
// belongs to that library's tests.

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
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
    // The texts alone, in order.
    std::vector<std::string> messages() const;
    // Lines equal to text, at the level or at any level.
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const;
    std::size_t count(const std::string& text) const;
    // Lines that contain text.
    std::size_t countContaining(const std::string& text) const;
    // Orders the writes of threads that have ended before what the caller does next (a logger's
    // sinks changed, say), also for a thread sanitiser that cannot see those threads end: every
    // write takes this sink's lock.
    void orderWrites() { const std::lock_guard lock(mutex_); }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

private:
    mutable std::mutex _linesMutex;  // guards _lines against readers on other threads
    std::vector<LogLine> _lines;
};

}  // namespace KxTest

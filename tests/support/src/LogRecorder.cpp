/*
 * Records the messages that reach this spdlog sink, each with its level, so that tests can list or
 * count them; one mutex guards the list, so a test may ask while other threads log.
 */
#include <kestrovanix/testsupport/LogRecorder.h>

#include <algorithm>

namespace KxTest {

std::vector<LogLine> LogRecorder::lines() const {
    const std::lock_guard lock(_linesMutex);
    return _lines;
}

std::vector<std::string> LogRecorder::messages() const {
    std::vector<std::string> texts;
    // The loop walks the copy that lines() returned, so moving the texts out leaves the recorded
    // lines whole, and the mutex is free again by now.
    for (LogLine& line : lines()) texts.push_back(std::move(line.text));
    return texts;
}

std::size_t LogRecorder::count(spdlog::level::level_enum level, const std::string& text) const {
    const std::lock_guard lock(_linesMutex);
    return static_cast<std::size_t>(std::count(_lines.begin(), _lines.end(), LogLine{level, text}));
}

std::size_t LogRecorder::count(const std::string& text) const {
    const std::lock_guard lock(_linesMutex);
    return static_cast<std::size_t>(
        std::count_if(_lines.begin(), _lines.end(), [&](const LogLine& line) { return line.text == text; }));
}

std::size_t LogRecorder::countContaining(const std::string& text) const {
    const std::lock_guard lock(_linesMutex);
    return static_cast<std::size_t>(std::count_if(
        _lines.begin(), _lines.end(), [&](const LogLine& line) { return line.text.find(text) != std::string::npos; }));
}

void LogRecorder::sink_it_(const spdlog::details::log_msg& message) {
    const std::lock_guard lock(_linesMutex);
    // The payload is only a view of the logger's text, so it is copied to outlive the call.
    _lines.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
}

}  // namespace KxTest

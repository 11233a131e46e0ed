#pragma once
// Takes the library logger's output for one test: messages go to the shared recording sink
// instead of being printed. Made before and dropped after every thread that logs (a detached
// one too, once the test has seen it end).

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/testsupport/LogRecorder.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Test {

class LogRecorder {
public:
    LogRecorder() : _sink(std::make_shared<KxTest::LogRecorder>()) {
        auto& logger = *Log::getLogger();
        _saved = logger.sinks();
        logger.sinks() = {_sink};
        Log::setLogLevel(LogLevel::Trace);
    }
    ~LogRecorder() {
        _sink->orderWrites();
        Log::setLogLevel(LogLevel::Off);
        Log::getLogger()->sinks() = _saved;
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> messages() const { return _sink->messages(); }
    std::vector<KxTest::LogLine> lines() const { return _sink->lines(); }
    // Messages that contain the text.
    size_t count(const std::string& text) const { return _sink->countContaining(text); }

private:
    std::shared_ptr<KxTest::LogRecorder> _sink;
    std::vector<spdlog::sink_ptr> _saved;
};

}  // namespace Kestrovanix::DeviceNetwork::Test

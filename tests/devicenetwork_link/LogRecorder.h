#pragma once
// Takes the library logger's output for one test: messages are recorded (level and text)
// instead of printed. Made before and dropped after every thread that logs.

#include <kestrovanix/devicenetwork/core/Log.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Test {

class LogRecorder {
public:
    LogRecorder() : _sink(std::make_shared<Sink>()) {
        auto& logger = *Log::getLogger();
        _saved = logger.sinks();
        logger.sinks() = {_sink};
        Log::setLogLevel(LogLevel::Trace);
    }
    ~LogRecorder() {
        Log::setLogLevel(LogLevel::Off);
        Log::getLogger()->sinks() = _saved;
    }

    std::vector<std::string> messages() const {
        std::lock_guard lock(_sink->mutex);
        return _sink->messages;
    }
    // Messages that contain the text.
    size_t count(const std::string& text) const {
        const auto all = messages();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& m) { return m.find(text) != std::string::npos; });
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(mutex);
            messages.emplace_back(msg.payload.begin(), msg.payload.end());
        }
        void flush_() override {}
        mutable std::mutex mutex;
        std::vector<std::string> messages;
    };

    std::shared_ptr<Sink> _sink;
    std::vector<spdlog::sink_ptr> _saved;
};

}  // namespace Kestrovanix::DeviceNetwork::Test

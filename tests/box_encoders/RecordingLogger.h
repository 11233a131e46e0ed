#pragma once
// A logger that keeps every message (all levels) for the test; any thread may write to it.

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrovanix::LensEncoderWrapper::Testing {

class RecordingLogger {
public:
    struct Entry {
        spdlog::level::level_enum level;
        std::string text;
    };

    RecordingLogger() : _sink(std::make_shared<Sink>()), _logger(std::make_shared<spdlog::logger>("test", _sink)) {
        _logger->set_level(spdlog::level::trace);
    }

    const std::shared_ptr<spdlog::logger>& logger() const { return _logger; }

    std::vector<Entry> entries() const {
        std::lock_guard lock(_sink->mutex);
        return _sink->entries;
    }
    // Messages equal to the text.
    std::size_t count(const std::string& text) const {
        const auto all = entries();
        return std::count_if(all.begin(), all.end(), [&](const Entry& entry) { return entry.text == text; });
    }
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
        const auto all = entries();
        return std::count_if(all.begin(), all.end(),
                             [&](const Entry& entry) { return entry.level == level && entry.text == text; });
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& message) override {
            std::lock_guard lock(mutex);
            entries.push_back({message.level, std::string(message.payload.begin(), message.payload.end())});
        }
        void flush_() override {}
        mutable std::mutex mutex;
        std::vector<Entry> entries;
    };

    std::shared_ptr<Sink> _sink;
    std::shared_ptr<spdlog::logger> _logger;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Testing

/*
 * Remembers the last failure and the last account of it, so that repeats can be told from news and
 * logged more quietly.
 */
#include "status/RunFailureLog.h"

bool RunFailureLog::isNew(const std::string& cause) const {
    const std::lock_guard lock(_mutex);
    return _last != cause;
}

bool RunFailureLog::record(const std::string& cause) {
    const std::lock_guard lock(_mutex);
    return keep_(_last, cause);
}

bool RunFailureLog::recordDetail(const std::string& detail) {
    const std::lock_guard lock(_mutex);
    return keep_(_lastDetail, detail);
}

bool RunFailureLog::keep_(std::optional<std::string>& kept, const std::string& text) {
    // Compared before kept is overwritten. An empty optional equals no text, so the first one
    // after clear() is new.
    const bool isNew = kept != text;
    kept = text;
    return isNew;
}

void RunFailureLog::clear() {
    const std::lock_guard lock(_mutex);
    _last.reset();
    _lastDetail.reset();
}

spdlog::level::level_enum RunFailureLog::routineLevel() const {
    const std::lock_guard lock(_mutex);
    return _last ? spdlog::level::debug : spdlog::level::info;
}

#include "status/RunFailureLog.h"

bool RunFailureLog::isNew(const std::string& cause) const {
    const std::lock_guard lock(_mutex);
    return _last != cause;
}

bool RunFailureLog::record(const std::string& cause) {
    const std::lock_guard lock(_mutex);
    const bool isNew = _last != cause;
    _last = cause;
    return isNew;
}

bool RunFailureLog::recordDetail(const std::string& detail) {
    const std::lock_guard lock(_mutex);
    const bool isNew = _lastDetail != detail;
    _lastDetail = detail;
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

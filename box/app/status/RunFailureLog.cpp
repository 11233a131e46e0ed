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

void RunFailureLog::clear() {
    const std::lock_guard lock(_mutex);
    _last.reset();
}

bool RunFailureLog::repeating() const {
    const std::lock_guard lock(_mutex);
    return _last.has_value();
}

#include "frontend/ConnectionCounts.h"

#include <utility>

ConnectionCounts::Place::Place(Place&& other) noexcept
    : _counts(std::exchange(other._counts, nullptr)), _count(std::exchange(other._count, nullptr)) {}

ConnectionCounts::Place& ConnectionCounts::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        leave_();
        _counts = std::exchange(other._counts, nullptr);
        _count = std::exchange(other._count, nullptr);
    }
    return *this;
}

ConnectionCounts::Place::~Place() {
    leave_();
}

void ConnectionCounts::Place::leave_() {
    if (_counts == nullptr) return;
    const std::lock_guard lock(_counts->_mutex);
    --_counts->_total;
    if (--_count->second == 0) _counts->_counts.erase(_counts->_counts.find(_count->first));
    _counts = nullptr;
    _count = nullptr;
}

ConnectionCounts::Place ConnectionCounts::enter(const std::string& address) {
    const std::lock_guard lock(_mutex);
    ++_total;
    Counts::value_type& count = *_counts.try_emplace(address, 0).first;
    ++count.second;
    return Place(*this, count);
}

std::size_t ConnectionCounts::total() const {
    const std::lock_guard lock(_mutex);
    return _total;
}

ConnectionCounts::Counts ConnectionCounts::byAddress() const {
    const std::lock_guard lock(_mutex);
    return _counts;
}

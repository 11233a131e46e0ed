/*
 * Counts connections per client address under one mutex, through a token that each connection
 * holds. Entering adds one to the address's entry and hands out a token that points at its map
 * node; destroying or overwriting the token takes the one back, and the last to leave erases the
 * entry together with its reading time. A token must not outlive the counter it points into.
 */
#include "frontend/ConnectionCounts.h"

#include <algorithm>
#include <utility>

ConnectionCounts::Place::Place(Place&& other) noexcept
    : _owner(std::exchange(other._owner, nullptr)), _count(std::exchange(other._count, nullptr)) {}

ConnectionCounts::Place& ConnectionCounts::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        leave_();
        _owner = std::exchange(other._owner, nullptr);
        _count = std::exchange(other._count, nullptr);
    }
    return *this;
}

ConnectionCounts::Place::~Place() {
    leave_();
}

void ConnectionCounts::Place::leave_() {
    if (_owner == nullptr) return;
    const std::lock_guard lock(_owner->_mutex);
    --_owner->_total;
    // Erased through an iterator, as erasing by key would pass a reference into the very node that
    // goes.
    if (--_count->second.connections == 0) _owner->_byAddress.erase(_owner->_byAddress.find(_count->first));
    _owner = nullptr;
    _count = nullptr;
}

ConnectionCounts::Place ConnectionCounts::enter(const std::string& address) {
    const std::lock_guard lock(_mutex);
    ++_total;
    ByAddress::value_type& count = *_byAddress.try_emplace(address).first;
    ++count.second.connections;
    return Place(*this, count);
}

std::size_t ConnectionCounts::total() const {
    const std::lock_guard lock(_mutex);
    return _total;
}

void ConnectionCounts::sawReading(const Place& place, Clock::time_point at) {
    const std::lock_guard lock(_mutex);
    Clock::time_point& readAt = place._count->second.readAt;
    readAt = std::max(readAt, at);
}

void ConnectionCounts::sawReadingOnce(const Place& place, Clock::time_point at, Clock::time_point since) {
    const std::lock_guard lock(_mutex);
    Clock::time_point& readAt = place._count->second.readAt;
    // The epoch stands for never and is tested apart, since a since at or before it would
    // otherwise pass.
    if (readAt != Clock::time_point{} && readAt >= since) readAt = std::max(readAt, at);
}

std::size_t ConnectionCounts::countsOf(std::span<const Place* const> places, std::span<Address> of) const {
    const std::lock_guard lock(_mutex);
    for (std::size_t i = 0; i < places.size(); ++i) of[i] = places[i]->_count->second;
    return _byAddress.size();
}

#include "led/LedMessageState.h"

void LedMessageState::addSequenceToQueue(const LedSequence* sequence) {
    if (sequence == nullptr) return;
    const std::lock_guard lock(_mutex);
    // Until the first is taken to play, it is the one playing.
    const std::size_t room = maxWaiting + (_currentSequence == nullptr ? 1 : 0);
    if (_queue.size() >= room) _queue.pop_back();
    _queue.push_back(sequence);
}

bool LedMessageState::hasData() const {
    const std::lock_guard lock(_mutex);
    return _currentSequence != nullptr || !_queue.empty();
}

bool LedMessageState::getColor(const std::chrono::milliseconds& elapsed, LedColor& color) {
    const std::lock_guard lock(_mutex);
    if (_currentSequence != nullptr) {
        _timePlayed += elapsed;
    } else {
        if (_queue.empty()) return false;
        _currentSequence = _queue.front();
        _queue.pop_front();
        _timePlayed = std::chrono::milliseconds{0};
    }
    // The tick that ends a message falls through to the lower sources; the next one starts after it.
    if (lookUp_(*_currentSequence, color) == Lookup::Shown) return true;
    _currentSequence = nullptr;
    return false;
}

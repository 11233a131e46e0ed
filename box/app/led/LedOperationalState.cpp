/*
 * Plays one pattern until another replaces it: the setter parks the new one in _nextSequence, and
 * the next tick moves it to _currentSequence with the clock at zero, both under the mutex.
 */
#include "led/LedOperationalState.h"

void LedOperationalState::setNextSequence(const LedSequence* sequence) {
    const std::lock_guard lock(_mutex);
    // Of several calls between two ticks the last one counts; null leaves the playing pattern
    // alone.
    _nextSequence = sequence;
}

bool LedOperationalState::hasData() const {
    const std::lock_guard lock(_mutex);
    return _currentSequence != nullptr || _nextSequence != nullptr;
}

bool LedOperationalState::getColor(const std::chrono::milliseconds& elapsed, LedColor& color) {
    const std::lock_guard lock(_mutex);
    if (_nextSequence != nullptr) {
        _currentSequence = _nextSequence;
        _nextSequence = nullptr;
        _timePlayed = std::chrono::milliseconds{0};
    } else if (_currentSequence == nullptr) {
        return false;
    } else {
        _timePlayed += elapsed;
    }
    Lookup lookup = lookUp_(*_currentSequence, color);
    if (lookup == Lookup::Ended) {
        // The pattern stands for the state, which still holds: a finite one (Error's) starts over.
        _timePlayed = std::chrono::milliseconds{0};
        lookup = lookUp_(*_currentSequence, color);
    }
    if (lookup == Lookup::Shown) return true;
    // Forgetting a sequence that failed keeps it from being reported again on every tick.
    _currentSequence = nullptr;
    return false;
}

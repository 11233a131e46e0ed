#pragma once

#include <deque>

#include "led/LedState.h"

// One-shot patterns (settings confirmations, the LED test), played in the order queued; they beat
// every other source.
class LedMessageState : public LedState {
public:
    // A null sequence is ignored.
    void addSequenceToQueue(const LedSequence* sequence);

    bool hasData() const override;
    bool getColor(const std::chrono::milliseconds& elapsed, LedColor& color) override;

private:
    const LedSequence* _currentSequence = nullptr;
    std::deque<const LedSequence*> _queue;
};

#pragma once

#include <cstddef>
#include <deque>

#include "led/LedState.h"

// One-shot patterns (settings confirmations, the LED test), played in the order queued; they beat
// every other source. At most two wait behind the one playing (or the one next to play, while none
// does), so that a burst of updates cannot keep the LED on old news.
class LedMessageState : public LedState {
public:
    static constexpr std::size_t maxWaiting = 2;

    // A null sequence is ignored. With two waiting, the sequence takes the place of the newer one.
    void addSequenceToQueue(const LedSequence* sequence);

    bool hasData() const override;
    bool getColor(const std::chrono::milliseconds& elapsed, LedColor& color) override;

private:
    const LedSequence* _currentSequence = nullptr;
    std::deque<const LedSequence*> _queue;
};

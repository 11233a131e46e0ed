#pragma once

#include "led/LedState.h"

// The pattern of the application state; shown when no message and no error wants the LED, for as
// long as the state holds.
class LedOperationalState : public LedState {
public:
    // Starts at the next tick from its first frame, whatever played before.
    void setNextSequence(const LedSequence* sequence);

    bool hasData() const override;
    bool getColor(const std::chrono::milliseconds& elapsed, LedColor& color) override;

private:
    const LedSequence* _currentSequence = nullptr;
    const LedSequence* _nextSequence = nullptr;
};

#pragma once

#include <chrono>
#include <mutex>

#include "led/LedSequence.h"

// One source that competes for the LED. The control thread asks hasData() and then getColor() with
// the milliseconds since its previous tick; a source whose getColor() answers true has written the
// colour of this tick.
class LedState {
public:
    virtual ~LedState() = default;

    virtual bool hasData() const = 0;
    virtual bool getColor(const std::chrono::milliseconds& elapsed, LedColor& color) = 0;

protected:
    enum class Lookup { Shown, Ended, Failed };

    // The colour of the sequence at the time played. A sequence that cannot answer (no frames, an
    // unknown change type) is reported on standard output and answers Failed, so the LED goes on.
    Lookup lookUp_(const LedSequence& sequence, LedColor& color) const;

    // Guards the source's fields; a source never takes another lock while holding it.
    mutable std::mutex _mutex;
    std::chrono::milliseconds _timePlayed{0};
};

/*
 * Looks up a sequence's colour at the time played and turns a std::exception into the answer
 * Failed, so that it does not reach the calling thread.
 */
#include "led/LedState.h"

#include <iostream>
#include <stdexcept>

LedState::Lookup LedState::lookUp_(const LedSequence& sequence, LedColor& color) const {
    try {
        return sequence.getColorByTime(_timePlayed, color) ? Lookup::Shown : Lookup::Ended;
    } catch (const std::exception& e) {
        std::cout << "LedState::getColor(): sequence dropped: " << e.what() << std::endl;
        return Lookup::Failed;
    }
}

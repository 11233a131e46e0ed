#pragma once

#include "led/LedSequence.h"

// The patterns the service names, one object each for the life of the process; the LED sources
// keep plain pointers to them.
struct LedSequenceStorage {
    // Operational patterns, one per application state: a slow breath at half brightness.
    static const LedSequence initializing;
    static const LedSequence noZyl;
    static const LedSequence tracking3DoF;
    static const LedSequence tracking6DoF;
    static const LedSequence errorBlink;
    // Settings confirmations: five blinks at 2 Hz.
    static const LedSequence newSettingsNotFound;
    static const LedSequence newSettingsDeclined;
    static const LedSequence newSettingsAccepted;
    // Application state 4, and the template whose lit frames the error source recolours.
    static const LedSequence error;
    // The LED test mode's two passes over every colour.
    static const LedSequence testLinear;
    static const LedSequence testBinary;
};

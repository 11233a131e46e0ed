#pragma once

#include "led/LedController.h"

#include <functional>
#include <ostream>

// The "-ledtest" mode: plays the two test sequences on a status LED of its own, pausing between
// looks at the queue. Answers 1 when the LED cannot be driven (the controller has written why on
// standard error), else 0.
int runLedTest(std::ostream& out, LedThreads threads, const std::function<void(LedController&)>& pause);

// The product's pause between looks: 250 ms.
void ledTestPause(LedController& controller);

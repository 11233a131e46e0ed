/*
 * Runs a thread that asks three colour sources in order of rank and hands the winner to the GPIO
 * driver. Each tick measures the time since the last one and passes it to step(), which can also
 * be called directly with a chosen time.
 */
#include "led/LedController.h"

#include <pthread.h>

#include <iostream>
#include <stdexcept>

int LedController::_ledPinRed = 15;
int LedController::_ledPinGreen = 14;
int LedController::_ledPinBlue = 12;

LedController::LedController(LedThreads threads) {
    try {
        _driver = std::make_unique<LedGpioDriver>(_ledPinRed, _ledPinGreen, _ledPinBlue, threads);
    } catch (const std::exception& e) {
        _driverError = e.what();
        std::cerr << _driverError << std::endl;
    }
    _previousTick = std::chrono::steady_clock::now();
    if (threads == LedThreads::Run) {
        // Started last, as run() uses the driver and _previousTick from its first tick.
        _controlThread = std::thread(&LedController::run, this);
        pthread_setname_np(_controlThread.native_handle(), "ledcontrol");
    }
}

LedController::~LedController() {
    {
        const std::lock_guard lock(_stopMutex);
        // Set under the lock, or it could fall between run()'s check and its sleep, and the
        // wake-up would be missed.
        _stop = true;
    }
    _wake.notify_all();
    if (_controlThread.joinable()) _controlThread.join();
    // After the join, so that no tick can overwrite the black.
    setDriverColor_(Kestrovanix::Driver::LedColors::Black);
    _driver.reset();
}

void LedController::setColorUnsafe(const LedColor& color) {
    setDriverColor_(color);
}

LedColor LedController::step(std::chrono::milliseconds elapsed) {
    LedColor color = Kestrovanix::Driver::LedColors::Black;
    // The chain ends at the first source that shows a colour; those after it are not given this
    // tick's elapsed time.
    const bool shown = (_messageState.hasData() && _messageState.getColor(elapsed, color)) ||
                       (_errorState.hasData() && _errorState.getColor(elapsed, color)) ||
                       (_operationalState.hasData() && _operationalState.getColor(elapsed, color));
    if (!shown) color = Kestrovanix::Driver::LedColors::Black;
    setDriverColor_(color);
    return color;
}

void LedController::run() {
    std::unique_lock lock(_stopMutex);
    while (!_stop) {
        lock.unlock();
        // The steady clock never steps back, so a sequence never sees a negative time.
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - _previousTick);
        _previousTick = now;
        step(elapsed);
        lock.lock();
        _wake.wait_for(lock, _tickPeriod, [this] { return _stop.load(); });
    }
}

void LedController::setDriverColor_(const LedColor& color) {
    if (_driver && _driver->isRunning()) _driver->setWantedColor(color);
}

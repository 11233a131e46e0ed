#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "led/LedErrorState.h"
#include "led/LedGpioDriver.h"
#include "led/LedMessageState.h"
#include "led/LedOperationalState.h"

// Decides every 50 ms which colour the status LED shows: a queued message first, then the error
// pattern, then the operational pattern, else black.
//
// Without GPIO chip 4 or its three lines the controller still runs its sources, with no driver:
// the failure's text goes to standard error and stays readable through getDriverError().
class LedController {
public:
    explicit LedController(LedThreads threads = LedThreads::Run);
    // Joins the control thread, turns the LED dark, frees its lines and gives the chip back.
    ~LedController();
    LedController(const LedController&) = delete;
    LedController& operator=(const LedController&) = delete;

    LedOperationalState* getOperationalState() { return &_operationalState; }
    LedMessageState* getMessageState() { return &_messageState; }
    LedErrorState* getErrorState() { return &_errorState; }

    // Straight into the driver's wanted colour; the next tick overwrites it.
    void setColorUnsafe(const LedColor& color);

    // One tick: the colour chosen after `elapsed` milliseconds, also handed to the driver.
    LedColor step(std::chrono::milliseconds elapsed);

    // Null when the LED could not be set up.
    LedGpioDriver* getDriver() { return _driver.get(); }
    // Why there is no driver; empty when there is one.
    const std::string& getDriverError() const { return _driverError; }

    static int _ledPinRed;
    static int _ledPinGreen;
    static int _ledPinBlue;

private:
    void run();
    void setDriverColor_(const LedColor& color);

    LedOperationalState _operationalState;
    LedMessageState _messageState;
    LedErrorState _errorState;
    std::unique_ptr<LedGpioDriver> _driver;
    std::string _driverError;
    std::atomic<bool> _stop{false};
    std::thread _controlThread;
    const std::chrono::milliseconds _tickPeriod{50};
    std::chrono::steady_clock::time_point _previousTick;
    // Lets the control thread's sleep end at once when it is stopped.
    std::mutex _stopMutex;
    std::condition_variable _wake;
};

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "led/LedColors.h"

// Whether the LED's worker threads run: the service's always do; tests drive each step by hand.
enum class LedThreads { Run, None };

// Turns the wanted colour into PWM on three output lines of GPIO chip 4. The LED is active low:
// 255 holds a line low (duty 0 %), 0 holds it high (duty 100 %). A channel is written only when its
// wanted value changes.
class LedGpioDriver {
public:
    // Takes a chip reference and claims the lines as outputs at level 1 (dark), red, green, blue.
    // Throws std::runtime_error when that fails, after giving back what it had claimed and taken.
    LedGpioDriver(int redPin, int greenPin, int bluePin, LedThreads threads = LedThreads::Run);
    // Stops the thread, writes the wanted colour once more, frees the lines and gives the chip back.
    ~LedGpioDriver();
    LedGpioDriver(const LedGpioDriver&) = delete;
    LedGpioDriver& operator=(const LedGpioDriver&) = delete;

    bool isRunning() const { return _running.load(); }
    void setWantedColor(const LedColor& color);
    LedColor getWantedColor() const;
    // One refresh of the lines: what the driver thread does every period. Called from outside only on
    // a driver built with LedThreads::None.
    void refresh();

private:
    void run();
    void writeChannel_(unsigned char wanted, unsigned char& written, int channel);
    // Frees the first `count` lines in the order red, green, blue and drops the chip reference.
    void freeLines_(int count);

    const std::chrono::milliseconds _period{50};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _running{false};
    std::thread _thread;
    // Guards _wantedColor; the thread's sleep waits on it for the stop flag.
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    // Only the driver thread writes the lines (or the test that drives it; or the destructor after
    // the join).
    LedColor _writtenColor{};
    LedColor _wantedColor{};
    int _handle = -1;
    // Red, green, blue.
    const std::array<int, 3> _pins;
};

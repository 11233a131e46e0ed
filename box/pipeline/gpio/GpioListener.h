#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "gpio/LgGpio.h"

namespace spdlog {
class logger;
}

// The genlock input: claims the vertical-sync (VS) and odd/even (OE) lines on GPIO chip 4 and calls
// back on the alert thread for every rising VS edge, only for odd fields when the server settings
// skip even ones. One run per object: the sender makes a new listener for each run.
class GpioListener {
public:
    GpioListener();
    ~GpioListener();
    GpioListener(const GpioListener&) = delete;
    GpioListener& operator=(const GpioListener&) = delete;

    // Throws std::runtime_error when already running or when the chip or the lines cannot be had;
    // a failed setup leaves nothing claimed and no chip reference taken.
    void runGpioListener(int vsPin, int oePin, std::function<void()> callback);
    // Frees the lines and gives the chip back. When it returns, no callback runs or starts, except
    // the one it is called from. Throws what GpioInit::release throws.
    void stopGpioListener();

    // The alert function given to the GPIO layer; listener is the GpioListener.
    static void lgpioCallback(int count, lgGpioAlert_s* alerts, void* listener);

private:
    void onAlerts(int count, const lgGpioAlert_s* alerts);
    void takeChip_();
    void claimLines_();
    // Throws the call's failure when result is negative.
    void require_(int result, const char* call, const char* pin, int line);
    void freeLine(const char* pin, int line);
    void logLineFailure(const char* call, const char* pin, int line, int result);
    void stopLogged(const char* caller) noexcept;

    std::shared_ptr<spdlog::logger> _logger;
    std::atomic<bool> _running{false};
    int _handle = -1;
    int _vsPin = -1;
    int _oePin = -1;
    std::function<void()> _callback;
    // Guards the callback during setup and calls. Recursive: the setup's undo and a tick that stops
    // the listener wait on it from the thread that holds it.
    std::recursive_mutex _mutex;
    const bool _skipEvenFrames;
    // The alert thread's alone.
    bool _oeHigh = false;
};

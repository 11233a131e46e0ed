/*
 * Drives the LED from a worker thread that wakes every period, compares the wanted colour with the
 * one last written and sends the differing channels as PWM. Callers only store a wanted colour
 * under the mutex, so they do not wait for the GPIO writes. The chip reference and the claimed
 * lines are taken in the constructor and held until the destructor has joined the worker.
 */
#include "led/LedGpioDriver.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "gpio/GpioInit.h"
#include "gpio/LgGpio.h"

namespace {

constexpr float pwmFrequency = 100.0f;
const char* const channelNames[] = {"red", "green", "blue"};
const char* const failedChannelNames[] = {"RED", "GREEN", "BLUE"};

}  // namespace

LedGpioDriver::LedGpioDriver(int redPin, int greenPin, int bluePin, LedThreads threads)
    : _pins{redPin, greenPin, bluePin} {
    GpioInit::addRef();
    if (!GpioInit::getHandle(_handle)) {
        _handle = -1;
        GpioInit::release();
        throw std::runtime_error("LedGpioDriver::LedGpioDriver(): failed to get GPIO chip handle");
    }
    for (int i = 0; i < 3; ++i) {
        if (lgGpioClaimOutput(_handle, 0, _pins[i], 1) < 0) {
            freeLines_(i);
            throw std::runtime_error(std::string("LedGpioDriver::LedGpioDriver(): failed to set ") + channelNames[i] +
                                     " pin to output mode");
        }
    }
    if (threads == LedThreads::Run) _thread = std::thread(&LedGpioDriver::run, this);
    _running = true;
}

LedGpioDriver::~LedGpioDriver() {
    _running = false;
    {
        const std::lock_guard lock(_mutex);
        // Set under the mutex so the worker cannot test the flag, miss the notification and then
        // sleep out a whole period.
        _stop = true;
    }
    _wake.notify_all();
    // The join comes before the last refresh because _writtenColor has no lock of its own.
    if (_thread.joinable()) _thread.join();
    // Whatever the owner wanted last (black when it stops) reaches the lines before they are freed.
    refresh();
    freeLines_(3);
}

void LedGpioDriver::setWantedColor(const LedColor& color) {
    const std::lock_guard lock(_mutex);
    _wantedColor = color;
}

LedColor LedGpioDriver::getWantedColor() const {
    const std::lock_guard lock(_mutex);
    return _wantedColor;
}

void LedGpioDriver::run() {
    std::unique_lock lock(_mutex);
    while (!_wake.wait_for(lock, _period, [this] { return _stop.load(); })) {
        // refresh() takes the same non-recursive mutex through getWantedColor(), so keeping it
        // locked here would deadlock.
        lock.unlock();
        refresh();
        lock.lock();
    }
}

void LedGpioDriver::refresh() {
    const LedColor wanted = getWantedColor();
    writeChannel_(wanted.red, _writtenColor.red, 0);
    writeChannel_(wanted.green, _writtenColor.green, 1);
    writeChannel_(wanted.blue, _writtenColor.blue, 2);
}

void LedGpioDriver::writeChannel_(unsigned char wanted, unsigned char& written, int channel) {
    if (wanted == written) return;
    // A failed write counts as written: it is tried again only for another value.
    written = wanted;
    // Inverted for the active-low LED: 128 gives 100 - 50.2 = 49.8 % high time.
    const float duty = 100.0f - static_cast<float>(wanted) / 255.0f * 100.0f;
    const int result = lgTxPwm(_handle, _pins[channel], pwmFrequency, duty, 0, 0);
    if (result < 0) std::cout << "FAILED TO SET " << failedChannelNames[channel] << ": " << result << std::endl;
}

void LedGpioDriver::freeLines_(int count) {
    for (int i = 0; i < count; ++i) {
        if (lgGpioFree(_handle, _pins[i]) < 0)
            std::cout << "LedGpioDriver(): failed to free " << channelNames[i] << " pin" << std::endl;
    }
    _handle = -1;
    // Also reached from the destructor, which must not throw.
    try {
        GpioInit::release();
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
    }
}

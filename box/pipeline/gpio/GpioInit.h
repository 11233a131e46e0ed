#pragma once

#include <atomic>
#include <mutex>

// The process-wide, reference-counted handle of GPIO chip 4, shared by the genlock input and the
// status LED. The first reference opens the chip and labels its lines "kestrovanix_norvo"; the last
// one clears the label and closes the chip.
class GpioInit {
public:
    // Throws std::runtime_error when the chip cannot be opened or labelled; the reference is then not
    // taken and the chip is left closed.
    static void addRef();
    // Throws std::runtime_error when the label cannot be cleared; the chip then stays open and the
    // next first reference takes it over.
    static void release();
    // True and the handle while the chip is open.
    static bool getHandle(int& handle);
    // Puts a negative reference count back to 0.
    static void check();
    // Every chip and line on standard output, then std::runtime_error at the first chip number that
    // does not open. A diagnostic; the service does not call it.
    static void printGpioInfo();

private:
    // Guards the handle and orders every change of the count with the opening and closing it causes.
    static std::mutex _mutex;
    static int _handle;
    static std::atomic<int> _gpioRef;
};

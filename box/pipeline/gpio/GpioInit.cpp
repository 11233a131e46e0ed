/*
 * Shares one open chip handle among its users by counting references: the first addRef() opens the
 * chip and labels it, and the last release() clears the label and closes it. The count and the
 * handle change together under one mutex. Apart from that, printGpioInfo() lists chips and their
 * lines through handles it opens for itself.
 */
#include "gpio/GpioInit.h"

#include <iostream>
#include <stdexcept>

#include "gpio/LgGpio.h"

namespace {

constexpr int chipNumber = 4;
constexpr const char* label = "kestrovanix_norvo";

}  // namespace

std::mutex GpioInit::_mutex;
int GpioInit::_handle = -1;
std::atomic<int> GpioInit::_gpioRef{0};

void GpioInit::addRef() {
    std::lock_guard lock(_mutex);
    if (_gpioRef.load() == 0) {
        // A chip whose label could not be cleared is still open: take it over.
        if (_handle < 0) {
            const int handle = lgGpiochipOpen(chipNumber);
            // Throws before the count is raised, so a failed addRef() must not be paired with a
            // release().
            if (handle < 0) throw std::runtime_error("GpioInit::addRef(): lgGpiochipOpen() failed");
            _handle = handle;
        }
        if (lgGpioSetUser(_handle, label) < 0) {
            lgGpiochipClose(_handle);
            _handle = -1;
            throw std::runtime_error("GpioInit::addRef(): lgGpioSetUser() failed");
        }
    }
    if (_gpioRef.fetch_add(1) + 1 < 0) check();
}

void GpioInit::release() {
    std::lock_guard lock(_mutex);
    const int count = _gpioRef.fetch_sub(1) - 1;
    if (count == 0 && _handle >= 0) {
        if (lgGpioSetUser(_handle, "") < 0) throw std::runtime_error("GpioInit::release(): lgGpioSetUser() failed");
        lgGpiochipClose(_handle);
        _handle = -1;
    }
    // A release() too many takes the count from 0 to -1; check() puts it back to 0, so the next
    // addRef() opens the chip again.
    if (count < 0) check();
}

bool GpioInit::getHandle(int& handle) {
    std::lock_guard lock(_mutex);
    // Handle 0 is a valid one, so a negative value stands for no open chip.
    if (_handle < 0) return false;
    handle = _handle;
    return true;
}

void GpioInit::check() {
    int count = _gpioRef.load();
    // A failed exchange reloads count, so the loop ends once the stored value is no longer
    // negative.
    while (count < 0 && !_gpioRef.compare_exchange_weak(count, 0)) {
    }
}

void GpioInit::printGpioInfo() {
    // The loop has no upper bound and ends by an exception: with chips 0 and 1 present, both are
    // printed and then opening chip 2 throws.
    for (int chip = 0;; ++chip) {
        const int handle = lgGpiochipOpen(chip);
        if (handle < 0) {
            std::cout.flush();
            throw std::runtime_error("GpioListener::runGpioListener(): lgGpiochipOpen() failed");
        }
        lgChipInfo_t chipInfo{};
        if (lgGpioGetChipInfo(handle, &chipInfo) < 0) {
            // A chip that gives no information is closed and skipped, whereas a failing line below
            // ends the whole listing.
            lgGpiochipClose(handle);
            std::cout << "lgGpioGetChipInfo failed on chip " << chip << '\n';
        } else {
            std::cout << "name: " << chipInfo.name << ", lines: " << chipInfo.lines << ", label: " << chipInfo.label
                      << '\n';
            for (std::uint32_t line = 0; line < chipInfo.lines; ++line) {
                lgLineInfo_t lineInfo{};
                if (lgGpioGetLineInfo(handle, static_cast<int>(line), &lineInfo) < 0) {
                    lgGpiochipClose(handle);
                    std::cout.flush();
                    throw std::runtime_error("GpioListener::runGpioListener(): lgGpioGetLineInfo() failed");
                }
                std::cout << "name: " << lineInfo.name << ", user: " << lineInfo.user << ", offset: " << lineInfo.offset
                          << ", lflags: " << lineInfo.lFlags << '\n';
            }
            lgGpiochipClose(handle);
            std::cout << '\n';
        }
        std::cout << '\n';
    }
}

#pragma once
// GPIO access of the service: chips opened by number, lines claimed as inputs, outputs or edge
// alerts, alert callbacks on one alert thread, and software PWM on output lines.
//
// Every call answers 0 (or a handle, or a level) on success and a negative errno value on failure:
// -EBADF for a handle that is not open, -EINVAL for an argument out of range, -EPERM for a line the
// handle has not claimed in the needed way, -EBUSY for a line someone else holds, and otherwise what
// the kernel answered.

#include <cstdint>

// Claim flags.
inline constexpr int LG_SET_PULL_DOWN = 0x40;

// Edges of an alert claim.
inline constexpr int LG_RISING_EDGE = 1;
inline constexpr int LG_FALLING_EDGE = 2;
inline constexpr int LG_BOTH_EDGES = LG_RISING_EDGE | LG_FALLING_EDGE;

// Longest chip label, line name or consumer label, without its terminator.
inline constexpr int LG_MAX_LABEL_LENGTH = 31;

struct lgChipInfo_t {
    std::uint32_t lines;
    char name[LG_MAX_LABEL_LENGTH + 1];
    char label[LG_MAX_LABEL_LENGTH + 1];
};

struct lgLineInfo_t {
    std::uint32_t offset;
    // The kernel's line flags (in use, input, output, edges, bias).
    std::uint64_t lFlags;
    char name[LG_MAX_LABEL_LENGTH + 1];
    // Consumer label of the line's holder; empty when it is free.
    char user[LG_MAX_LABEL_LENGTH + 1];
};

// One edge on a line claimed for alerts.
struct lgGpioReport_t {
    // Kernel time of the edge, nanoseconds of the monotonic clock.
    std::uint64_t timestamp;
    std::int32_t chip;
    std::int32_t gpio;
    // 1 after a rising edge, 0 after a falling one.
    std::int32_t level;
};

struct lgGpioAlert_s {
    lgGpioReport_t report;
};

// Called on the alert thread with the edges of one read from a line, oldest first.
using lgGpioAlertsFunc_t = void (*)(int count, lgGpioAlert_s* alerts, void* user);

// A handle of /dev/gpiochip<gpioDev>.
int lgGpiochipOpen(int gpioDev);
// Frees the handle's lines, then closes the chip.
int lgGpiochipClose(int handle);
// The consumer label of the lines the handle claims from now on ("" for none).
int lgGpioSetUser(int handle, const char* gpiouser);
int lgGpioGetChipInfo(int handle, lgChipInfo_t* chipInfo);
int lgGpioGetLineInfo(int handle, int gpio, lgLineInfo_t* lineInfo);

// A claim of a line the handle already holds replaces that claim.
int lgGpioClaimInput(int handle, int lFlags, int gpio);
// level: 0 or 1, driven from the moment of the claim.
int lgGpioClaimOutput(int handle, int lFlags, int gpio, int level);
// An input whose edges reach the line's alert function. nfyHandle must be negative (-1): there are
// no notification pipes.
int lgGpioClaimAlert(int handle, int lFlags, int eFlags, int gpio, int nfyHandle);
// May come before the alert claim; a null function drops the line's callback.
int lgGpioSetAlertsFunc(int handle, int gpio, lgGpioAlertsFunc_t cbf, void* userdata);
// The line's level, 0 or 1.
int lgGpioRead(int handle, int gpio);
// Gives the line back. When it returns, no alert callback of the line starts any more (one running
// on another thread has ended).
int lgGpioFree(int handle, int gpio);

// Software PWM on a line claimed as an output: 0 < pwmFrequency <= 10000 Hz, pwmDutyCycle 0..100
// percent (0 holds the line low, 100 high). A new call replaces the line's running setting. Only
// pwmOffset 0 and pwmCycles 0 (run until changed) are supported.
int lgTxPwm(int handle, int gpio, float pwmFrequency, float pwmDutyCycle, int pwmOffset, int pwmCycles);

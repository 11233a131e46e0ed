/*
 * Checks the arguments of the GPIO calls and hands them to the object gpioBackend() returns.
 * Arguments out of range are answered with -EINVAL before the backend is reached. Handles are
 * passed on unchecked, and the backend's answer goes back to the caller unchanged.
 */
#include "gpio/LgGpio.h"

#include <cerrno>
#include <cstring>

#include "gpio/GpioBackend.h"

namespace {

constexpr float maxPwmFrequency = 10000.0f;

bool validLine(int gpio) {
    return gpio >= 0;
}

bool validClaimFlags(int lFlags) {
    // Nothing may remain once the pull-down bit is masked out: 0 and 0x40 pass, while 0x41 leaves
    // 0x01 and is refused.
    return (lFlags & ~LG_SET_PULL_DOWN) == 0;
}

}  // namespace

int lgGpiochipOpen(int gpioDev) {
    if (gpioDev < 0) return -EINVAL;
    return gpioBackend().chipOpen(gpioDev);
}

int lgGpiochipClose(int handle) {
    return gpioBackend().chipClose(handle);
}

int lgGpioSetUser(int handle, const char* gpiouser) {
    // The null test has to come first, as strlen needs a string. A label of 31 characters still
    // passes, and so does an empty one.
    if (!gpiouser || std::strlen(gpiouser) > LG_MAX_LABEL_LENGTH) return -EINVAL;
    return gpioBackend().setUser(handle, gpiouser);
}

int lgGpioGetChipInfo(int handle, lgChipInfo_t* chipInfo) {
    if (!chipInfo) return -EINVAL;
    return gpioBackend().chipInfo(handle, *chipInfo);
}

int lgGpioGetLineInfo(int handle, int gpio, lgLineInfo_t* lineInfo) {
    if (!validLine(gpio) || !lineInfo) return -EINVAL;
    return gpioBackend().lineInfo(handle, gpio, *lineInfo);
}

int lgGpioClaimInput(int handle, int lFlags, int gpio) {
    if (!validLine(gpio) || !validClaimFlags(lFlags)) return -EINVAL;
    return gpioBackend().claimInput(handle, lFlags, gpio);
}

int lgGpioClaimOutput(int handle, int lFlags, int gpio, int level) {
    if (!validLine(gpio) || !validClaimFlags(lFlags) || (level != 0 && level != 1)) return -EINVAL;
    return gpioBackend().claimOutput(handle, lFlags, gpio, level);
}

int lgGpioClaimAlert(int handle, int lFlags, int eFlags, int gpio, int nfyHandle) {
    // The accepted edges are 1, 2 and 3; 0 would claim an alert without an edge. nfyHandle is
    // checked but not passed on.
    if (!validLine(gpio) || !validClaimFlags(lFlags) || eFlags < LG_RISING_EDGE || eFlags > LG_BOTH_EDGES ||
        nfyHandle >= 0) {
        return -EINVAL;
    }
    return gpioBackend().claimAlert(handle, lFlags, eFlags, gpio);
}

int lgGpioSetAlertsFunc(int handle, int gpio, lgGpioAlertsFunc_t cbf, void* userdata) {
    // A null cbf is let through, since that is how a callback is dropped.
    if (!validLine(gpio)) return -EINVAL;
    return gpioBackend().setAlertsFunc(handle, gpio, cbf, userdata);
}

int lgGpioRead(int handle, int gpio) {
    if (!validLine(gpio)) return -EINVAL;
    return gpioBackend().read(handle, gpio);
}

int lgGpioFree(int handle, int gpio) {
    if (!validLine(gpio)) return -EINVAL;
    return gpioBackend().free(handle, gpio);
}

int lgTxPwm(int handle, int gpio, float pwmFrequency, float pwmDutyCycle, int pwmOffset, int pwmCycles) {
    // The comparisons are false for NaN, which is refused with the rest.
    const bool frequencyInRange = pwmFrequency > 0.0f && pwmFrequency <= maxPwmFrequency;
    const bool dutyInRange = pwmDutyCycle >= 0.0f && pwmDutyCycle <= 100.0f;
    // The backend never gets offset and cycles, so nonzero values are refused here instead of
    // being silently ignored.
    if (!validLine(gpio) || !frequencyInRange || !dutyInRange || pwmOffset != 0 || pwmCycles != 0) return -EINVAL;
    return gpioBackend().txPwm(handle, gpio, pwmFrequency, pwmDutyCycle);
}

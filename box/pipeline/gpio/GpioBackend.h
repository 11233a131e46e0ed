#pragma once

#include "gpio/LgGpio.h"

// What the lg calls run on. The process uses one backend: the GPIO character device unless another
// one was chosen before the first call. The lg functions check their arguments first, so a backend
// sees lines, flags, levels, labels and PWM values in range and pointers that are not null.
class GpioBackend {
public:
    virtual ~GpioBackend() = default;

    virtual int chipOpen(int chip) = 0;
    virtual int chipClose(int handle) = 0;
    virtual int setUser(int handle, const char* label) = 0;
    virtual int chipInfo(int handle, lgChipInfo_t& info) = 0;
    virtual int lineInfo(int handle, int line, lgLineInfo_t& info) = 0;
    virtual int claimInput(int handle, int flags, int line) = 0;
    virtual int claimOutput(int handle, int flags, int line, int level) = 0;
    virtual int claimAlert(int handle, int flags, int edges, int line) = 0;
    virtual int setAlertsFunc(int handle, int line, lgGpioAlertsFunc_t callback, void* user) = 0;
    virtual int read(int handle, int line) = 0;
    virtual int free(int handle, int line) = 0;
    virtual int txPwm(int handle, int line, float frequency, float dutyPercent) = 0;
};

// The backend of the lg calls; the first use fixes it.
GpioBackend& gpioBackend();
// Makes backend the one of the lg calls. Throws std::logic_error once another one is in use.
void useGpioBackend(GpioBackend& backend);

#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "gpio/GpioAlertThread.h"
#include "gpio/GpioBackend.h"
#include "gpio/GpioOps.h"
#include "gpio/GpioPwmThread.h"

// The lg calls on the GPIO character device ("/dev/gpiochipN", uAPI v2): one line request per
// claimed line, edge events read from the request's descriptor, software PWM through its values.
class GpioChardevBackend final : public GpioBackend, private GpioAlertThread::Lines {
public:
    explicit GpioChardevBackend(GpioOps& ops = GpioOps::system());
    ~GpioChardevBackend() override;

    int chipOpen(int chip) override;
    int chipClose(int handle) override;
    int setUser(int handle, const char* label) override;
    int chipInfo(int handle, lgChipInfo_t& info) override;
    int lineInfo(int handle, int line, lgLineInfo_t& info) override;
    int claimInput(int handle, int flags, int line) override;
    int claimOutput(int handle, int flags, int line, int level) override;
    int claimAlert(int handle, int flags, int edges, int line) override;
    int setAlertsFunc(int handle, int line, lgGpioAlertsFunc_t callback, void* user) override;
    int read(int handle, int line) override;
    int free(int handle, int line) override;
    int txPwm(int handle, int line, float frequency, float dutyPercent) override;

private:
    enum class Mode { Input, Output, Alert };
    struct Line {
        int fd;
        Mode mode;
    };
    struct Chip {
        int number;
        int fd;
        std::string label;
        std::map<int, Line> lines;
    };

    int pollLines(pollfd* fds, std::size_t count, int& ready) override;
    int readAlerts(int fd, lgGpioAlert_s* alerts, int capacity) override;

    // Takes the line off the alert and PWM threads (the alert callback only when dropCallback); called
    // without the mutex, which alert callbacks may need.
    void quiesce(int handle, int line, bool dropCallback);
    int claim(int handle, int line, std::uint64_t kernelFlags, int level, Mode mode);
    int writeLevel(int fd, int level);
    Chip* chip_(int handle);
    Line* line_(int handle, int line);

    GpioOps& _ops;
    // Guards the chips; taken after no other lock of the layer, and the alert and PWM threads take
    // theirs after it.
    std::mutex _mutex;
    std::map<int, Chip> _chips;
    GpioPwmThread _pwm;
    GpioAlertThread _alerts;
};

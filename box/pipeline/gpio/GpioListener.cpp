#include "gpio/GpioListener.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "Application.h"
#include "gpio/GpioInit.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "status/StatusBits.h"

namespace {

bool skipEvenFramesSetting() {
    const std::optional<Settings> settings = Application::getInstance().getSettingsProvider().getSettings();
    return settings && settings->serverSettings.skipEvenFrames;
}

void reportLineFailure() {
    Application::getInstance().getAppStatus().gpioStatus->setBit(StatusBits::Gpio::syncInput, true);
}

}  // namespace

GpioListener::GpioListener()
    : _logger(Application::getInstance().getLogger()), _skipEvenFrames(skipEvenFramesSetting()) {
    _logger->trace("GpioListener::GpioListener()");
}

GpioListener::~GpioListener() {
    _logger->trace("GpioListener::~GpioListener()");
    stopLogged("GpioListener::~GpioListener");
}

void GpioListener::runGpioListener(int vsPin, int oePin, std::function<void()> callback) {
    _logger->trace("GpioListener::runGpioListener()");
    if (_running.exchange(true)) throw std::runtime_error("GpioListener::runGpioListener(): already running");
    std::lock_guard lock(_mutex);
    _callback = std::move(callback);
    _vsPin = vsPin;
    _oePin = oePin;
    try {
        takeChip_();
    } catch (...) {
        // No line is claimed and no reference is left to give back.
        _running = false;
        throw;
    }
    try {
        claimLines_();
    } catch (...) {
        reportLineFailure();
        // The claim's failure is the one to pass on; a failing label clearing is only logged.
        stopLogged("GpioListener::runGpioListener");
        throw;
    }
}

void GpioListener::stopGpioListener() {
    if (!_running) return;
    _logger->trace("GpioListener::stopGpioListener");
    if (_handle >= 0) {
        freeLine("VS", _vsPin);
        freeLine("OE", _oePin);
    }
    // A tick that stops the listener while the sender does: only one of them gives the chip back.
    if (!_running.exchange(false)) return;
    // A callback in progress on the alert thread ends before the caller may destroy what it uses. The
    // alert thread's own tick and the setup's undo already hold the lock and only re-enter it.
    { std::lock_guard lock(_mutex); }
    GpioInit::release();
}

void GpioListener::lgpioCallback(int count, lgGpioAlert_s* alerts, void* listener) {
    static_cast<GpioListener*>(listener)->onAlerts(count, alerts);
}

void GpioListener::onAlerts(int count, const lgGpioAlert_s* alerts) {
    for (int i = 0; i < count; ++i) {
        // A tick may have stopped the listener: the lines are gone.
        if (!_running) return;
        if (alerts[i].report.gpio != _vsPin) continue;
        const int level = lgGpioRead(_handle, _oePin);
        if (level < 0) {
            _logger->error("GpioListener::gpioCallback: Failed to read OE pin value");
            return;
        }
        _oeHigh = level != 0;
        if (_skipEvenFrames && !_oeHigh) return;

        std::lock_guard lock(_mutex);
        if (!_running || !_callback) return;
        try {
            _callback();
        } catch (...) {
            // The sender reports its own failures; one tick's error must not end the alerts.
        }
    }
}

void GpioListener::takeChip_() {
    // Throws without taking the reference.
    GpioInit::addRef();
    if (!GpioInit::getHandle(_handle)) {
        _logger->error("GpioListener::runGpioListener: failed to get GPIO chip handle");
        GpioInit::release();
        throw std::runtime_error("GpioListener::runGpioListener: GpioInit::getHandle() failed");
    }
}

void GpioListener::claimLines_() {
    require_(lgGpioClaimInput(_handle, LG_SET_PULL_DOWN, _vsPin), "lgGpioClaimInput", "VS", _vsPin);
    require_(lgGpioClaimInput(_handle, LG_SET_PULL_DOWN, _oePin), "lgGpioClaimInput", "OE", _oePin);
    require_(lgGpioSetAlertsFunc(_handle, _vsPin, &GpioListener::lgpioCallback, this), "lgGpioSetAlertsFunc", "VS",
             _vsPin);
    require_(lgGpioClaimAlert(_handle, LG_SET_PULL_DOWN, LG_RISING_EDGE, _vsPin, -1), "lgGpioClaimAlert", "VS", _vsPin);
}

void GpioListener::require_(int result, const char* call, const char* pin, int line) {
    if (result >= 0) return;
    logLineFailure(call, pin, line, result);
    throw std::runtime_error(std::string("GpioListener::runGpioListener: ") + call + "() failed");
}

void GpioListener::freeLine(const char* pin, int line) {
    // A line the failed setup never claimed only gets its error logged.
    if (const int result = lgGpioFree(_handle, line); result < 0) logLineFailure("lgGpioFree", pin, line, result);
}

void GpioListener::logLineFailure(const char* call, const char* pin, int line, int result) {
    _logger->error("GpioListener::runGpioListener: {}() for {} pin {} failed, result: {}", call, pin, line, result);
}

void GpioListener::stopLogged(const char* caller) noexcept {
    try {
        stopGpioListener();
    } catch (const std::exception& e) {
        _logger->error("{}: {}", caller, e.what());
    }
}

/*
 * Turns the error bits of four subsystems into one repeating light pattern, with a frame for each
 * subsystem in a fixed order. getColor() does not check for an error itself, so a caller asks
 * hasData() first, as LedController::step() does. The status pointers, the pattern and the time
 * played are guarded by _mutex, which updateErrorSequence() and colorOf_() expect to be held
 * already.
 */
#include "led/LedErrorState.h"

#include <algorithm>
#include <utility>

#include "led/LedSequenceStorage.h"
#include "status/GpioSubsystemStatus.h"
#include "status/NetworkSubsystemStatus.h"
#include "status/SettingsSubsystemStatus.h"
#include "status/TrackingSubsystemStatus.h"

namespace {

// The colour of a subsystem that was never registered.
constexpr LedColor unregistered{0, 255, 255};

// An unregistered subsystem is no error here, though it gets a colour of its own once another one
// starts the pattern.
bool hasError(const SubsystemStatus* status) {
    return status != nullptr && status->bits.load() != 0;
}

}  // namespace

const std::array<LedColor, 8> LedErrorState::_errorColors{{{0, 255, 0},
                                                           {255, 0, 0},
                                                           {0, 0, 255},
                                                           {255, 0, 255},
                                                           {255, 255, 0},
                                                           {255, 255, 255},
                                                           {192, 192, 192},
                                                           {0, 255, 255}}};

void LedErrorState::registerSettingsSubsystem(std::shared_ptr<SettingsSubsystemStatus> status) {
    const std::lock_guard lock(_mutex);
    _settingsStatus = std::move(status);
}

void LedErrorState::registerTrackingSubsystem(std::shared_ptr<TrackingSubsystemStatus> status) {
    const std::lock_guard lock(_mutex);
    _trackingStatus = std::move(status);
}

void LedErrorState::registerNetworkSubsystem(std::shared_ptr<NetworkSubsystemStatus> status) {
    const std::lock_guard lock(_mutex);
    _networkStatus = std::move(status);
}

void LedErrorState::registerGpioSubsystem(std::shared_ptr<GpioSubsystemStatus> status) {
    const std::lock_guard lock(_mutex);
    _gpioStatus = std::move(status);
}

bool LedErrorState::hasData() const {
    const std::lock_guard lock(_mutex);
    return hasError(_settingsStatus.get()) || hasError(_trackingStatus.get()) || hasError(_networkStatus.get()) ||
           hasError(_gpioStatus.get());
}

bool LedErrorState::getColor(const std::chrono::milliseconds& elapsed, LedColor& color) {
    const std::lock_guard lock(_mutex);
    // A held pattern goes on where it stood; a new one starts at its first frame.
    _timePlayed = _errorSequence ? _timePlayed + elapsed : std::chrono::milliseconds{0};
    // Refreshed at each call, so a changed status shows in the middle of a pass. It also fills
    // _errorSequence, which is dereferenced next.
    updateErrorSequence();
    const Lookup lookup = lookUp_(*_errorSequence, color);
    if (lookup == Lookup::Shown) return true;
    // The tick that ends a pass is dark; the next one starts a new pass.
    _errorSequence.reset();
    if (lookup == Lookup::Failed) return false;
    // Black with true keeps the LED with this source; false would let the operational pattern
    // through for one tick.
    color = Kestrovanix::Driver::LedColors::Black;
    return true;
}

void LedErrorState::updateErrorSequence() {
    if (!_errorSequence) _errorSequence = LedSequenceStorage::error;
    const SubsystemStatus* statuses[] = {_settingsStatus.get(), _trackingStatus.get(), _networkStatus.get(),
                                         _gpioStatus.get()};
    // The subsystems take frames 0, 2, 4 and 6, so the stored pattern needs at least seven.
    for (std::size_t i = 0; i < std::size(statuses); ++i) _errorSequence->frames[2 * i].color = colorOf_(statuses[i]);
}

// The lowest set bit wins: with bits 1 and 2 set, bit 1 picks entry 2, {0, 0, 255}. Entry 0 is for
// no bit set.
LedColor LedErrorState::colorOf_(const SubsystemStatus* status) const {
    if (status == nullptr) return unregistered;
    for (std::size_t bit = 0; bit < 8; ++bit) {
        // Bit 7 has no entry of its own and shares the last one.
        if ((status->bits.load() >> bit) & 1u) return _errorColors[std::min(bit + 1, _errorColors.size() - 1)];
    }
    return _errorColors[0];
}

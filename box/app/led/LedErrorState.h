#pragma once

#include <array>
#include <memory>
#include <optional>

#include "led/LedState.h"

class SubsystemStatus;
class SettingsSubsystemStatus;
class TrackingSubsystemStatus;
class NetworkSubsystemStatus;
class GpioSubsystemStatus;

// The error pattern: one 500 ms blink per subsystem (settings, tracking, network, GPIO), green when
// it is healthy and otherwise the colour of its lowest error bit, then 2000 ms dark; it repeats while
// any registered subsystem has an error bit. Beats the operational pattern, not messages.
class LedErrorState : public LedState {
public:
    void registerSettingsSubsystem(std::shared_ptr<SettingsSubsystemStatus> status);
    void registerTrackingSubsystem(std::shared_ptr<TrackingSubsystemStatus> status);
    void registerNetworkSubsystem(std::shared_ptr<NetworkSubsystemStatus> status);
    void registerGpioSubsystem(std::shared_ptr<GpioSubsystemStatus> status);

    bool hasData() const override;
    bool getColor(const std::chrono::milliseconds& elapsed, LedColor& color) override;

private:
    // Builds the pattern from the error template when none is held, then recolours its lit frames
    // from the statuses' bits as they are now. Called with _mutex held.
    void updateErrorSequence();
    LedColor colorOf_(const SubsystemStatus* status) const;

    // Index 0: no error bit; index p + 1: lowest set bit p.
    static const std::array<LedColor, 8> _errorColors;

    std::optional<LedSequence> _errorSequence;
    std::shared_ptr<SettingsSubsystemStatus> _settingsStatus;
    std::shared_ptr<TrackingSubsystemStatus> _trackingStatus;
    std::shared_ptr<NetworkSubsystemStatus> _networkStatus;
    std::shared_ptr<GpioSubsystemStatus> _gpioStatus;
};

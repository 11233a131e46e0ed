#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "freed/FreeD_D1.h"
#include "freed/TrackingStateStatistics.h"
#include "status/AppStatistics.h"
#include "status/GpioSubsystemStatus.h"
#include "status/NetworkSubsystemStatus.h"
#include "status/RunFailureLog.h"
#include "status/SettingsSubsystemStatus.h"
#include "status/TrackingSubsystemStatus.h"
#include "system/InterfaceAddresses.h"

class LedController;

enum class AppState : std::uint8_t {
    Initializing = 0,
    ZylDisconnected = 1,
    Tracking3Dof = 2,
    Tracking6Dof = 3,
    Error = 4
};

// The service's status board: the pipeline writes the application and genlock state, the send rate,
// the last FreeD record, the motion statistics and the error bits; the web frontend reads them, and
// the application state and the error bits drive the status LED. The run loop sets Error when a run
// cannot be built or fails, the provider when the tracker stalls; the provider leaves it once a
// later run sees the tracker or its samples.
//
// Lock order: the state mutex before the LED operational source's mutex.
// Each getter copies under its own mutex and renders after releasing it.
class AppStatus {
public:
    // Prints the box's IPv4 address and "<host name>.local" as two lines on standard output; the
    // addresses come from listInterfaces.
    explicit AppStatus(
        LedController& ledController,
        const std::function<std::vector<Utils::InterfaceAddress>()>& listInterfaces = Utils::listInterfaceAddresses);
    AppStatus(const AppStatus&) = delete;
    AppStatus& operator=(const AppStatus&) = delete;

    // States 0 to 4 restart their LED pattern at the next tick, also when unchanged; another value
    // is stored and leaves the LED as it is.
    void setState(AppState state);
    AppState getState() const;

    void setGenlockState(GenlockState state);
    void setDataFrequencyStats(float minFrequency, float averageFrequency, float maxFrequency);
    AppStatistics getStatistics() const;

    void setTrackingData(const Kestrovanix::FreeDProtocol::FreeD_D1& data);
    Kestrovanix::FreeDProtocol::FreeD_D1 getTrackingData() const;

    void setTrackingStatistics(const Kestrovanix::TrackingStateStatistics& statistics);
    Kestrovanix::TrackingStateStatistics getTrackingStatistics() const;

    // Compact JSON, keys sorted.
    std::string getTrackingStatisticsJson() const;
    std::string getTrackingDataJson() const;

    // Shared by the run loop and the sender, so that a failure that recurs on every run is logged once.
    RunFailureLog& runFailures() { return _runFailures; }

private:
    LedController& _ledController;

public:
    // Shared with the LED's error source, which keeps them as long as it lives.
    const std::shared_ptr<SettingsSubsystemStatus> settingsStatus;
    const std::shared_ptr<TrackingSubsystemStatus> trackingStatus;
    const std::shared_ptr<NetworkSubsystemStatus> networkStatus;
    const std::shared_ptr<GpioSubsystemStatus> gpioStatus;

private:
    mutable std::mutex _statisticsMutex;  // guards _statistics
    AppStatistics _statistics;
    mutable std::mutex _trackingDataMutex;  // guards _trackingData
    Kestrovanix::FreeDProtocol::FreeD_D1 _trackingData;
    mutable std::mutex _trackingStatisticsMutex;  // guards _trackingStatistics
    Kestrovanix::TrackingStateStatistics _trackingStatistics;
    // Guards _state; taken before the LED operational source's mutex.
    mutable std::mutex _stateMutex;
    AppState _state = AppState::Initializing;
    RunFailureLog _runFailures;
};

namespace Utils {

nlohmann::json trackingStatisticsToJson(const Kestrovanix::TrackingStateStatistics& statistics);

}  // namespace Utils

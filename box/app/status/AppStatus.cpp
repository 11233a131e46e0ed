/*
 * Keeps the latest value of each figure that the pipeline reports and gives readers copies of
 * them. Setters overwrite under a mutex, getters copy under the same one, and the JSON methods
 * build their text from such copies, so no lock is held while rendering. The constructor creates
 * the four error-bit statuses and registers them with the LED's error source; setState also passes
 * the matching pattern to the LED. Send statistics, tracking record, motion statistics and
 * application state have a mutex each, so values read through different getters may come from
 * different moments.
 */
#include "status/AppStatus.h"

#include <iostream>
#include <system_error>

#include "led/LedController.h"
#include "led/LedSequenceStorage.h"
#include "system/Utils.h"

namespace {

// The operational LED pattern of states 0 to 4; null for any other value.
const LedSequence* sequenceOf(AppState state) {
    switch (state) {
        case AppState::Initializing:
            return &LedSequenceStorage::initializing;
        case AppState::ZylDisconnected:
            return &LedSequenceStorage::noZyl;
        case AppState::Tracking3Dof:
            return &LedSequenceStorage::tracking3DoF;
        case AppState::Tracking6Dof:
            return &LedSequenceStorage::tracking6DoF;
        case AppState::Error:
            return &LedSequenceStorage::error;
    }
    return nullptr;
}

// A new state needs a case here and in sequenceOf; without one it is shown as "Unknown" and leaves
// the LED pattern as it was.
const char* stateText(AppState state) {
    switch (state) {
        case AppState::Initializing:
            return "Initializing";
        case AppState::ZylDisconnected:
            return "Zyl disconnected";
        case AppState::Tracking3Dof:
            return "Tracking 3 DoF";
        case AppState::Tracking6Dof:
            return "Tracking 6 DoF";
        case AppState::Error:
            return "Error";
    }
    return "Unknown";
}

// The fallback stands alone, without ".local". Only std::system_error is caught; another exception
// would leave the AppStatus constructor, which calls this.
std::string hostNameLine() {
    try {
        return Utils::hostName() + ".local";
    } catch (const std::system_error&) {
        return "NULL";
    }
}

}  // namespace

AppStatus::AppStatus(LedController& ledController,
                     const std::function<std::vector<Utils::InterfaceAddress>()>& listInterfaces)
    : _ledController(ledController),
      settingsStatus(std::make_shared<SettingsSubsystemStatus>(&ledController)),
      trackingStatus(std::make_shared<TrackingSubsystemStatus>(&ledController)),
      networkStatus(std::make_shared<NetworkSubsystemStatus>(&ledController)),
      gpioStatus(std::make_shared<GpioSubsystemStatus>(&ledController)) {
    LedErrorState& errors = *_ledController.getErrorState();
    errors.registerSettingsSubsystem(settingsStatus);
    errors.registerTrackingSubsystem(trackingStatus);
    errors.registerNetworkSubsystem(networkStatus);
    errors.registerGpioSubsystem(gpioStatus);

    // The interfaces are listed once, here, and listInterfaces is not kept, so a later address
    // change is not printed. std::endl flushes, so both lines appear at once even when the output
    // is a pipe.
    std::cout << Utils::boxIpv4Address(listInterfaces()) << '\n' << hostNameLine() << std::endl;
}

void AppStatus::setState(AppState state) {
    // Held until the LED has its pattern: with two concurrent callers, the state stored last is
    // then also the one whose pattern was passed last.
    const std::lock_guard lock(_stateMutex);
    _state = state;
    if (const LedSequence* sequence = sequenceOf(state))
        _ledController.getOperationalState()->setNextSequence(sequence);
}

AppState AppStatus::getState() const {
    const std::lock_guard lock(_stateMutex);
    return _state;
}

void AppStatus::setGenlockState(GenlockState state) {
    const std::lock_guard lock(_statisticsMutex);
    _statistics.genlockState = state;
}

void AppStatus::setDataFrequencyStats(float minFrequency, float averageFrequency, float maxFrequency) {
    // One lock for all three, so a reader never gets the minimum of one report beside the maximum
    // of another.
    const std::lock_guard lock(_statisticsMutex);
    _statistics.minFrequency = minFrequency;
    _statistics.averageFrequency = averageFrequency;
    _statistics.maxFrequency = maxFrequency;
}

AppStatistics AppStatus::getStatistics() const {
    const std::lock_guard lock(_statisticsMutex);
    return _statistics;
}

void AppStatus::setTrackingData(const Kestrovanix::FreeDProtocol::FreeD_D1& data) {
    const std::lock_guard lock(_trackingDataMutex);
    _trackingData = data;
}

Kestrovanix::FreeDProtocol::FreeD_D1 AppStatus::getTrackingData() const {
    const std::lock_guard lock(_trackingDataMutex);
    return _trackingData;
}

void AppStatus::setTrackingStatistics(const Kestrovanix::TrackingStateStatistics& statistics) {
    const std::lock_guard lock(_trackingStatisticsMutex);
    _trackingStatistics = statistics;
}

Kestrovanix::TrackingStateStatistics AppStatus::getTrackingStatistics() const {
    const std::lock_guard lock(_trackingStatisticsMutex);
    return _trackingStatistics;
}

std::string AppStatus::getTrackingStatisticsJson() const {
    return Utils::trackingStatisticsToJson(getTrackingStatistics()).dump();
}

std::string AppStatus::getTrackingDataJson() const {
    // The two locks are taken one after the other, never together, so this adds no lock order to
    // keep; the record may be slightly older than the state beside it.
    const Kestrovanix::FreeDProtocol::FreeD_D1 data = getTrackingData();
    const AppState state = getState();
    const nlohmann::json json = {{"cameraId", data.cameraId},
                                 {"cameraPanAngle", static_cast<double>(data.pan)},
                                 {"cameraRollAngle", static_cast<double>(data.roll)},
                                 {"cameraTiltAngle", static_cast<double>(data.tilt)},
                                 {"cameraXPosition", static_cast<double>(data.x)},
                                 {"cameraYPosition", static_cast<double>(data.y)},
                                 {"cameraZPosition", static_cast<double>(data.z)},
                                 {"trackingState", stateText(state)}};
    return json.dump();
}

namespace Utils {

nlohmann::json trackingStatisticsToJson(const Kestrovanix::TrackingStateStatistics& statistics) {
    // Each inner pair starts with a string, so nlohmann::json builds an object and not an array of
    // arrays.
    return {{"positionStandardDeviationMagnitude", static_cast<double>(statistics.positionStandardDeviationMagnitude)},
            {"angleStandardDeviationMagnitudeByMean",
             static_cast<double>(statistics.angleStandardDeviationMagnitudeByMean)},
            {"lastLocalAngularVelocityMagnitude", static_cast<double>(statistics.lastLocalAngularVelocityMagnitude)},
            {"maxLocalAngularVelocityMagnitude", static_cast<double>(statistics.maxLocalAngularVelocityMagnitude)},
            {"lastVelocityMagnitude", static_cast<double>(statistics.lastVelocityMagnitude)},
            {"maxVelocityMagnitude", static_cast<double>(statistics.maxVelocityMagnitude)}};
}

}  // namespace Utils

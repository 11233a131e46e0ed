#pragma once

#include <kestrovanix/devicenetwork/ILibrary.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/selector/ILibrary.h>
#include <kestrovanix/tracking/ILibrary.h>
#include <kestrovanix/tracking/ITrackingCotask.h>
#include <kestrovanix/tracking/State.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace spdlog {
class logger;
}
class AppStatus;

// Binds the device-network, environment-selector and tracking libraries from the working
// directory, follows the tracker's device network and hands out the tracker's extrapolated
// state, keeping the status board's application state in step with the tracking stage.
// getTrackingData and the node helpers run on the sending thread only, one call at a time.
class TrackingDataProvider {
public:
    // Throws when a library, the network, the cotask constructor, the placement or the
    // environment cannot be had; the tracking status bit of the failed step is set first.
    explicit TrackingDataProvider(std::function<void()> onRestart);
    ~TrackingDataProvider();
    TrackingDataProvider(const TrackingDataProvider&) = delete;
    TrackingDataProvider& operator=(const TrackingDataProvider&) = delete;

    // A state only while a tracking task runs and its stage is above 0.
    std::optional<Kestrovanix::Zyl::Tracking::State> getTrackingData();
    void setExtrapolationTime(float seconds);
    // A negative exposure deletes the node's exposure property; false when it could not be written.
    bool setZylExposure(Kestrovanix::DeviceNetwork::NodeHandle node, std::int16_t exposure);
    // The first node that can run the tracking task; 0 when none.
    Kestrovanix::DeviceNetwork::NodeHandle getTrackingNode();
    // The node's MCU temperature text, or the failure's text.
    std::string getMCUTemp(Kestrovanix::DeviceNetwork::NodeHandle node);

    // The box looks for USB trackers only. Outside the product (tests, a simulated tracker on
    // the network) an IPv4 address may be set before a provider is built; its device is then
    // accepted as well. Empty: USB only.
    static void setTrackerAddress(std::optional<std::string> address);
    static std::optional<std::string> getTrackerAddress();

private:
    void bindLibraries();
    void createNetwork();
    void createCotaskConstructor();
    void createPlacement();
    void createEnvironment();
    std::optional<Kestrovanix::Zyl::Tracking::State> readState();
    // True while the tracker stalls: the sample stays the same for a second with its node still in
    // the network. Sets Error when a stall begins; the state is set again from the next new sample.
    bool followStall(const Kestrovanix::Zyl::Tracking::State& sample, AppStatus& status);
    bool nodeInNetwork();
    void startTracking();
    Kestrovanix::DeviceNetwork::IPropertyCotask startPropertyTask(Kestrovanix::DeviceNetwork::NodeHandle node);

    std::shared_ptr<spdlog::logger> _logger;
    std::atomic<bool> _destroyed{false};
    std::string _placementCode;
    std::string _environmentCode;
    std::int16_t _zylExposure = -1;
    std::atomic<float> _extrapolationTime{0.0f};
    Kestrovanix::DeviceNetwork::ILibrary _kdnLibrary;
    Kestrovanix::Zyl::Tracking::ILibrary _trackingLibrary;
    Kestrovanix::Zyl::Environment::Selector::ILibrary _selectorLibrary;
    Kestrovanix::DeviceNetwork::INetwork _network;
    std::uint32_t _updateId = 0;
    Kestrovanix::Zyl::Tracking::ITrackingCotaskConstructor _cotaskConstructor;
    Kestrovanix::Zyl::Tracking::ITrackingCotask _cotask;
    KestrovanixMath::poseP3Q<float> _placement{};
    Kestrovanix::Zyl::Environment::IEnvironment _environment;
    Kestrovanix::Zyl::Tracking::State _lastSample{};
    Kestrovanix::DeviceNetwork::NodeHandle _trackingNode = 0;  // the node of the running task
    std::chrono::steady_clock::time_point _sameSince{};        // since when the sample has not changed
    bool _stalled = false;
    std::function<void()> _onRestart;
};

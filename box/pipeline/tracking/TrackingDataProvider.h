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
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace spdlog {
class logger;
}
class AppStatus;
namespace Kestrovanix::Threading {
template <class T>
class Queue;
}

// Binds the device-network, environment-selector and tracking libraries from the working
// directory, follows the tracker's device network and hands out the tracker's extrapolated
// state, keeping the status board's application state in step with the tracking stage.
//
// getTrackingData runs on the sending thread only, one call at a time, and never waits for the
// tracker: when the network changes it hands the node search, the exposure write and the task
// start to the provider's starter thread ("trackingstart"); a later call takes the new task and
// runs the restart callback, and the call after it reads the task's first sample. A finished task
// is released on the starter too. getTrackingNode and setZylExposure run on the starter.
class TrackingDataProvider {
public:
    using Clock = std::chrono::steady_clock;

    // How long a task start waits for the exposure write; the task is started all the same.
    static constexpr std::chrono::milliseconds exposureWriteBound{500};
    // How long after the network's creation a failed run's Error outlasts a network that has not
    // searched yet: the USB scan runs every half second, so a tracker that is there has been
    // found by then. The Error gives way to "Zyl disconnected" afterwards.
    static constexpr std::chrono::seconds discoveryBound{3};

    // Throws when a library, the network, the cotask constructor, the placement or the
    // environment cannot be had; the tracking status bit of the failed step is set first. The
    // provider's times (the discovery bound, a stall) are read from now.
    explicit TrackingDataProvider(std::function<void()> onRestart, std::function<Clock::time_point()> now = Clock::now);
    ~TrackingDataProvider();
    TrackingDataProvider(const TrackingDataProvider&) = delete;
    TrackingDataProvider& operator=(const TrackingDataProvider&) = delete;

    // A state only while a tracking task runs and its stage is above 0.
    std::optional<Kestrovanix::Zyl::Tracking::State> getTrackingData();
    void setExtrapolationTime(float seconds);
    // A negative exposure deletes the node's exposure property; false when it could not be written
    // within exposureWriteBound. A write that outlives its wait ends on a thread of its own, and the
    // next write fails at once until it has.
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
    // A start asked of the starter: the network's update id, and a finished task to release first.
    struct StartRequest {
        std::uint32_t updateId = 0;
        Kestrovanix::Zyl::Tracking::ITrackingCotask finished;
    };
    // What the starter hands back: the new task (possibly empty), no node, or the failure.
    struct Start {
        Kestrovanix::Zyl::Tracking::ITrackingCotask cotask;
        Kestrovanix::DeviceNetwork::NodeHandle node = 0;
        bool noNode = false;
        std::exception_ptr error;
    };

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
    // Sending thread: asks for a start when a task finished or the network changed.
    void requestStart(Kestrovanix::Zyl::Tracking::ITrackingCotask finished);
    // Sending thread, while the network has not searched: no tracker seen yet.
    void reportNotSearched();
    // Sending thread: takes the starter's outcome once it is there.
    void takeStart();
    void runStarter();
    Start startTracking(std::uint32_t updateId);
    void writeExposure(Kestrovanix::DeviceNetwork::NodeHandle node, std::int16_t exposure);

    std::shared_ptr<spdlog::logger> _logger;
    const std::function<Clock::time_point()> _now;
    std::atomic<bool> _destroyed{false};
    std::string _placementCode;
    std::string _environmentCode;
    std::int16_t _zylExposure = -1;
    std::atomic<float> _extrapolationTime{0.0f};
    Kestrovanix::DeviceNetwork::ILibrary _kdnLibrary;
    Kestrovanix::Zyl::Tracking::ILibrary _trackingLibrary;
    Kestrovanix::Zyl::Environment::Selector::ILibrary _selectorLibrary;
    Kestrovanix::DeviceNetwork::INetwork _network;
    Clock::time_point _networkCreated{};  // when the network's search began
    std::uint32_t _updateId = 0;
    Kestrovanix::Zyl::Tracking::ITrackingCotaskConstructor _cotaskConstructor;
    Kestrovanix::Zyl::Tracking::ITrackingCotask _cotask;
    KestrovanixMath::poseP3Q<float> _placement{};
    Kestrovanix::Zyl::Environment::IEnvironment _environment;
    Kestrovanix::Zyl::Tracking::State _lastSample{};
    Kestrovanix::DeviceNetwork::NodeHandle _trackingNode = 0;  // the node of the running task
    Clock::time_point _sameSince{};                            // since when the sample has not changed
    bool _stalled = false;
    std::function<void()> _onRestart;

    // Hands starts between the sending thread and the starter; never held across a library call.
    std::mutex _startMutex;
    std::condition_variable _startWanted;
    std::optional<StartRequest> _startRequest;  // guarded by _startMutex
    std::optional<Start> _started;              // guarded by _startMutex
    bool _starting = false;                     // sending thread: asked for and not taken yet
    // Starter thread: the last exposure write and where its outcome arrives.
    std::thread _exposureWriter;
    std::shared_ptr<Kestrovanix::Threading::Queue<std::exception_ptr>> _exposureOutcome;
    std::thread _starter;
};

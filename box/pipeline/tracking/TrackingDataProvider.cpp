/*
 * Supplies tracking samples from a Kestrovanix device network to a caller that polls
 * getTrackingData. The constructor builds the network, placement and environment, and then leaves
 * the slow work to a starter thread: finding a node, writing its exposure and starting the
 * tracking task. Requests and results pass between the two threads under one mutex, with a single
 * start under way at a time, so polling does not wait for a search. When a task finishes, it goes
 * back to the starter thread and a new search begins. Each sample read also keeps the application
 * state up to date and is checked for a tracker that has stalled.
 */
#include "tracking/TrackingDataProvider.h"

#include "Application.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "status/StatusBits.h"

#include <kestrovanix/contract/LibraryLoader.h>
#include <kestrovanix/contract/Runtime.h>
#include <kestrovanix/devicenetwork/UsbDeviceFilter.h>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace DeviceNetwork = Kestrovanix::DeviceNetwork;
namespace Tracking = Kestrovanix::Zyl::Tracking;
namespace Selector = Kestrovanix::Zyl::Environment::Selector;
using Kestrovanix::InterfaceContract::getLibraryInterface;

namespace {

constexpr const char* exposureKey = "usr/Camera/Exposure";
constexpr const char* temperatureKey = "sys/MCU/Temperature";

namespace Bits = StatusBits::Tracking;
using Clock = TrackingDataProvider::Clock;

// A tracker whose extrapolated sample stays bit for bit the same this long has stopped sending
// data: a still tracker's samples still differ in their last bits from one frame to the next.
constexpr auto stallAfter = std::chrono::seconds(1);
// The device network's status of a node that has left it.
constexpr DeviceNetwork::NodeStatus nodeInvalid = 2;

// Pose, velocity and stability bit for bit; the angular velocity comes from another call.
bool sameSample(const Tracking::State& a, const Tracking::State& b) {
    // Comparing bytes differs from comparing floats: a NaN with the same bits counts as unchanged,
    // so a tracker stuck on NaN is still noticed, and 0.0 differs from -0.0.
    return std::memcmp(&a.pose, &b.pose, sizeof a.pose) == 0 &&
           std::memcmp(&a.velocity, &b.velocity, sizeof a.velocity) == 0 &&
           std::memcmp(&a.stability, &b.stability, sizeof a.stability) == 0;
}

std::mutex trackerAddressMutex;  // guards trackerAddress
std::optional<std::string> trackerAddress;

void setTrackingBit(unsigned long bit) {
    Application::getInstance().getAppStatus().trackingStatus->setBit(bit, true);
}

// Runs step; when it throws, sets the tracking bit and passes the exception on.
template <class Step>
void withBitOnFailure(unsigned long bit, Step step) {
    try {
        step();
    } catch (...) {
        setTrackingBit(bit);
        throw;
    }
}

// A task start's lines repeat on every retry of a failing run; the repeats go out at debug level.
spdlog::level::level_enum routineLevel() {
    return Application::getInstance().getAppStatus().runFailures().routineLevel();
}

// For library calls that return without an exception but leave the object empty. The status bit is
// set before the throw, so the cause is on the status board when the run ends.
[[noreturn]] void fail(spdlog::logger& logger, unsigned long bit, const std::string& text) {
    logger.critical(text);
    setTrackingBit(bit);
    throw std::runtime_error(text);
}

DeviceNetwork::IPropertyCotask startPropertyTask(const DeviceNetwork::INetwork& network,
                                                 DeviceNetwork::NodeHandle node) {
    DeviceNetwork::IPropertyCotask properties;
    network.nodeStartPropertyTask(node, properties);
    if (!properties) throw std::runtime_error("failed to start prop task");
    return properties;
}

template <class T>
T bind(spdlog::logger& logger, const char* path, const char* name) {
    T library = getLibraryInterface<T>(path);
    if (!library) {
        const std::string text = std::string("TrackingDataProvider::TrackingDataProvider(): Failed to get ") + name;
        logger.critical(text);
        throw std::runtime_error(text);
    }
    return library;
}

}  // namespace

// The address is shared by the whole process and read when a provider creates its network. A
// change therefore takes effect with the next provider, not in a running one.
void TrackingDataProvider::setTrackerAddress(std::optional<std::string> address) {
    const std::lock_guard lock(trackerAddressMutex);
    trackerAddress = std::move(address);
}

std::optional<std::string> TrackingDataProvider::getTrackerAddress() {
    const std::lock_guard lock(trackerAddressMutex);
    return trackerAddress;
}

// The steps build on one another, and the starter thread comes last because it uses the network,
// the task constructor and the environment. A failure in an earlier step also leaves no thread
// behind, which matters because the destructor does not run for an object whose constructor threw.
TrackingDataProvider::TrackingDataProvider(std::function<void()> onRestart, std::function<Clock::time_point()> now)
    : _logger(Application::getInstance().getLogger()), _now(std::move(now)), _onRestart(std::move(onRestart)) {
    _logger->trace("TrackingDataProvider::TrackingDataProvider()");
    const std::optional<Settings> settings = Application::getInstance().getSettingsProvider().getSettings();
    if (!settings) throw std::runtime_error("TrackingDataProvider::TrackingDataProvider(): Failed to get settings");
    const TrackerSettings& tracker = settings->trackerSettings;
    _placementCode = tracker.placementCode;
    _environmentCode = tracker.environmentCode;
    _extrapolationTime = tracker.extrapolationTime;
    _zylExposure = tracker.zylExposure;
    _logger->trace(
        "TrackingDataProvider::TrackingDataProvider(): environment code: {}, placement code: {}, extrapolation time: "
        "{}",
        _environmentCode, _placementCode, tracker.extrapolationTime);

    withBitOnFailure(Bits::library, [this] { bindLibraries(); });
    createNetwork();
    createCotaskConstructor();
    createPlacement();
    createEnvironment();
    _starter = std::thread([this] { runStarter(); });
    pthread_setname_np(_starter.native_handle(), "trackingstart");
}

TrackingDataProvider::~TrackingDataProvider() {
    _logger->trace("TrackingDataProvider::~TrackingDataProvider()");
    {
        const std::lock_guard lock(_startMutex);
        // Set under the mutex so that the starter cannot miss it between checking its condition
        // and going to sleep; it would then wait for good and the join below would hang.
        _destroyed = true;
    }
    _startWanted.notify_all();
    // A start already in progress is not interrupted, so this can take as long as the search and
    // the exposure write.
    if (_starter.joinable()) _starter.join();
    // A write that outlived its wait ends once the tracker answers it or its link goes.
    if (_exposureWriter.joinable()) _exposureWriter.join();
    // With both threads gone, the objects are released in order: the tasks before their
    // constructor, then the network, and the libraries that made them at the end.
    _onRestart = nullptr;
    _environment = {};
    _startRequest.reset();
    _started.reset();
    _cotask = {};
    _cotaskConstructor = {};
    _network = {};
    _selectorLibrary = {};
    _trackingLibrary = {};
    _kdnLibrary = {};
}

void TrackingDataProvider::bindLibraries() {
    _kdnLibrary = bind<DeviceNetwork::ILibrary>(*_logger, "./libKestrovanixDeviceNetwork.so",
                                                "Kestrovanix Device Network library");
    _selectorLibrary = bind<Selector::ILibrary>(*_logger, "./libKestrovanixZylEnvironmentSelector.so",
                                                "Kestrovanix Zyl Environment Selector library");
    _trackingLibrary =
        bind<Tracking::ILibrary>(*_logger, "./libKestrovanixZylTracking.so", "Kestrovanix Zyl Tracking library");
}

void TrackingDataProvider::createNetwork() {
    _kdnLibrary.setLogLevel(DeviceNetwork::LogLevel::Warning);
    DeviceNetwork::IDeviceFilter filter;
    _kdnLibrary.createFilter(filter);
    filter.addUsbDevice(DeviceNetwork::Constants::AllUsbDevices);
    if (const std::optional<std::string> address = getTrackerAddress()) {
        _logger->warn("TrackingDataProvider::TrackingDataProvider(): tracker address {} accepted besides USB trackers",
                      *address);
        filter.addIpDevice(*address, "255.255.255.255");
    }
    _kdnLibrary.createNetwork(filter, _network);
    if (!_network) {
        fail(*_logger, Bits::network,
             "TrackingDataProvider::TrackingDataProvider(): Failed to create Kestrovanix Device Network");
    }
    // The discovery time that reportNotSearched allows a new run counts from here.
    _networkCreated = _now();
    _logger->trace("TrackingDataProvider::TrackingDataProvider(): Kestrovanix Device Network created");
}

void TrackingDataProvider::createCotaskConstructor() {
    _trackingLibrary.createTrackingCotaskConstructor(_cotaskConstructor);
    if (!_cotaskConstructor) {
        fail(*_logger, Bits::task,
             "TrackingDataProvider::TrackingDataProvider(): Failed to create Kestrovanix Zyl Tracking Cotask "
             "Constructor");
    }
}

void TrackingDataProvider::createPlacement() {
    try {
        _trackingLibrary.createPlacement(_placementCode, _placement);
    } catch (...) {
        _logger->critical("TrackingDataProvider::TrackingDataProvider(): Failed to create placement");
        setTrackingBit(Bits::placement);
        throw;
    }
}

// Creation can fail in two ways, with an exception or with an empty environment. Both set the
// environment bit and end the construction.
void TrackingDataProvider::createEnvironment() {
    withBitOnFailure(Bits::environment, [this] { _selectorLibrary.createEnvironment(_environmentCode, _environment); });
    if (!_environment) {
        fail(*_logger, Bits::environment,
             "TrackingDataProvider::TrackingDataProvider(): Failed to create environment using code " +
                 _environmentCode);
    }
}

// May be called while another thread is reading samples: readState loads the value anew for each
// sample, so the next one uses it.
void TrackingDataProvider::setExtrapolationTime(float seconds) {
    _extrapolationTime = seconds;
    _logger->trace("TrackingDataProvider::setExtrapolationTime(): new value {}", seconds);
}

// One polling step. Without a task it asks for a start, while a start is under way it looks for
// the result, and with a running task it reads a sample. An empty result means there is nothing to
// send this time, not a failure; failures come as exceptions. A start thus takes several calls:
// one to request it, one or more to collect it, and the next to read.
std::optional<Tracking::State> TrackingDataProvider::getTrackingData() {
    if (_destroyed) return std::nullopt;
    if (_starting) {
        // The new task's first sample comes on the next call.
        takeStart();
        return std::nullopt;
    }
    if (_cotask) {
        Kestrovanix::InterfaceContract::LongBool finished{};
        _cotask.isTaskFinished(finished);
        if (!finished) return readState();
        // Moves the finished task out, so that _cotask is empty and the starter thread does the
        // releasing.
        requestStart(std::exchange(_cotask, {}));
        return std::nullopt;
    }
    requestStart({});
    return std::nullopt;
}

// Without a finished task, a start is worth trying only when the network has changed since the
// last search. If the search at update id 5 found no tracker, calls return here until the id is no
// longer 5.
void TrackingDataProvider::requestStart(Tracking::ITrackingCotask finished) {
    std::uint32_t updateId = 0;
    _network.getUpdateId(updateId);
    // A task's end changes the update id, so a finished task always leads to a new search.
    if (!finished) {
        if (updateId == 0) {
            reportNotSearched();
            return;
        }
        if (updateId == _updateId) return;
    }
    // The id was read before the search begins. A device that appears during the search changes it
    // again, so if that search finds nothing, the next call asks for another.
    _updateId = updateId;
    {
        const std::lock_guard lock(_startMutex);
        _startRequest = StartRequest{updateId, std::move(finished)};
    }
    _startWanted.notify_one();
    // Keeps getTrackingData from making a second request until takeStart has collected this one's
    // result.
    _starting = true;
}

// Shows the tracker as disconnected while the network has no update id yet. From Initializing this
// happens at once, from Error only when the discovery bound has passed; other states are left
// alone.
void TrackingDataProvider::reportNotSearched() {
    AppStatus& status = Application::getInstance().getAppStatus();
    const AppState current = status.getState();
    // A failed run's Error stays while this run may still find its tracker: a retry would
    // otherwise clear the failure before it recurs.
    if (current == AppState::Initializing ||
        (current == AppState::Error && _now() - _networkCreated >= discoveryBound)) {
        status.setState(AppState::ZylDisconnected);
    }
}

// Collects the starter's result on the polling thread. While there is none it returns with
// _starting still set, so the next call looks again. The lock covers just the move, and the status
// and callback work follows outside it.
void TrackingDataProvider::takeStart() {
    Start start;
    {
        const std::lock_guard lock(_startMutex);
        if (!_started) return;
        start = std::move(*_started);
        _started.reset();
    }
    _starting = false;
    // The start failed on the starter thread, but the exception is raised here, so that the caller
    // of getTrackingData receives it like any other failure.
    if (start.error) std::rethrow_exception(start.error);
    AppStatus& status = Application::getInstance().getAppStatus();
    // No restart is announced, since no task began. The search is repeated when the network's
    // update id changes.
    if (start.noNode) {
        status.setState(AppState::ZylDisconnected);
        return;
    }
    _cotask = std::move(start.cotask);
    _trackingNode = start.node;
    // The new task starts with a clean stall check. With the old time left in place, a first
    // sample equal to the last one of the previous task could count as a stall at once.
    _stalled = false;
    _sameSince = _now();
    if (!_cotask) status.setState(AppState::ZylDisconnected);
    if (_onRestart) _onRestart();
}

// Waits for a request, carries it out and leaves the result for takeStart, until the provider is
// destroyed. The caller polls, so no notification is needed for the result. startTracking returns
// its failures as data, which keeps exceptions from leaving this thread.
void TrackingDataProvider::runStarter() {
    for (;;) {
        StartRequest request;
        {
            std::unique_lock lock(_startMutex);
            _startWanted.wait(lock, [this] { return _destroyed || _startRequest; });
            if (_destroyed) return;
            request = std::move(*_startRequest);
            _startRequest.reset();
        }
        // Releases the finished task before a new one starts, and outside the lock, so that a slow
        // release holds up neither the polling thread nor a request.
        request.finished = {};
        Start start = startTracking(request.updateId);
        const std::lock_guard lock(_startMutex);
        _started = std::move(start);
    }
}

// Reads one sample, combining two library calls: pose, velocity and stability are extrapolated by
// the configured time, and the angular velocity comes from the second call. An exception from
// either sets the task bit and goes on to the caller.
std::optional<Tracking::State> TrackingDataProvider::readState() {
    Tracking::State sample{};
    withBitOnFailure(Bits::task, [&] {
        Tracking::State now{};
        _cotask.getExtrapolatedState(_placement, _extrapolationTime.load(), sample);
        _cotask.getState(0.05f, now);
        sample.localAngularVelocity = now.localAngularVelocity;
    });
    const std::int32_t stage = sample.stability.stage;
    // During initialization no sample is handed on, and the last sample and the stall timer stay
    // as they were.
    if (stage == static_cast<std::int32_t>(Tracking::TrackingStage::Initialization)) return std::nullopt;
    AppStatus& status = Application::getInstance().getAppStatus();
    // A stalled tracker's sample is still returned, but the state update below is skipped; it
    // would replace the Error that followStall has set.
    if (followStall(sample, status)) {
        _lastSample = sample;
        return sample;
    }
    const AppState current = status.getState();
    // The state is written when the stage changes or when something else is on display. After a
    // stall the stage may be unchanged while the state is still Error, and the second test then
    // brings the tracking state back.
    if (stage != _lastSample.stability.stage ||
        (current != AppState::Tracking3Dof && current != AppState::Tracking6Dof)) {
        status.setState(stage == static_cast<std::int32_t>(Tracking::TrackingStage::Tracking6Dof)
                            ? AppState::Tracking6Dof
                            : AppState::Tracking3Dof);
    }
    _lastSample = sample;
    return sample;
}

// Tells whether the tracker counts as stalled. The timer restarts whenever a sample differs from
// the one before. With equal samples every 20 ms, the first second still returns false; after that
// the stall is logged and set as Error once, and the answer stays true until a sample differs.
bool TrackingDataProvider::followStall(const Tracking::State& sample, AppStatus& status) {
    const Clock::time_point now = _now();
    if (!sameSample(sample, _lastSample)) {
        _sameSince = now;
        if (_stalled) {
            _stalled = false;
            _logger->info("TrackingDataProvider::getTrackingData(): the tracker's samples move again");
        }
        return false;
    }
    // The network is asked last, once a second has passed without change. If the node has left,
    // this is no stall, and the end of its task leads to a new search.
    if (!_stalled && now - _sameSince >= stallAfter && nodeInNetwork()) {
        _stalled = true;
        _logger->error(
            "TrackingDataProvider::getTrackingData(): the tracker stalled: its sample has not changed for 1 s while "
            "its node is in the network");
        status.setState(AppState::Error);
    }
    return _stalled;
}

bool TrackingDataProvider::nodeInNetwork() {
    // Starts as invalid, so a call that leaves the status unwritten counts as a node that has
    // gone.
    DeviceNetwork::NodeStatus nodeStatus = nodeInvalid;
    _network.nodeGetStatus(_trackingNode, nodeStatus);
    // A node that left is not asked for again (the network logs each failed look-up); its task ends.
    if (nodeStatus == nodeInvalid) _trackingNode = 0;
    return nodeStatus != nodeInvalid;
}

// Runs on the starter thread and reports through the returned value: a task with its node, noNode,
// or an error. A failed exposure write does not prevent tracking; setZylExposure logs it and the
// start goes on.
TrackingDataProvider::Start TrackingDataProvider::startTracking(std::uint32_t updateId) {
    Start start;
    try {
        _logger->log(routineLevel(), "TrackingDataProvider::getTrackingData(): Device network changed, update id: {}",
                     updateId);
        const DeviceNetwork::NodeHandle node = getTrackingNode();
        if (node == 0) {
            start.noNode = true;
            return start;
        }
        if (setZylExposure(node, _zylExposure)) {
            _logger->log(routineLevel(), "TrackingDataProvider::getTrackingData(): Set zyl exposure to value {}",
                         _zylExposure);
        }
        try {
            _cotaskConstructor.startTask(_network, node, _environment, start.cotask);
            start.node = node;
        } catch (...) {
            _logger->critical("TrackingDataProvider::getTrackingData(): start tracking task failed");
            setTrackingBit(Bits::task);
            throw;
        }
    } catch (...) {
        // Drops whatever the failed start may have left, so that a result with an error carries no
        // task.
        start.cotask = {};
        start.error = std::current_exception();
    }
    return start;
}

DeviceNetwork::NodeHandle TrackingDataProvider::getTrackingNode() {
    std::vector<DeviceNetwork::NodeHandle> nodes;
    _cotaskConstructor.findSupportedNodes(_network, nodes);
    if (nodes.empty()) {
        _logger->warn("TrackingDataProvider::getTrackingNode(): No nodes with Zyl Tracking Task support found");
        return 0;
    }
    // With several trackers connected, the first node in the library's list is used. Handle 0
    // stands for none found.
    return nodes.front();
}

// Turns a failed write into false, because tracking can run without it. Exceptions not derived
// from std::exception pass through and make the start fail.
bool TrackingDataProvider::setZylExposure(DeviceNetwork::NodeHandle node, std::int16_t exposure) {
    try {
        writeExposure(node, exposure);
        return true;
    } catch (const std::exception& error) {
        _logger->log(routineLevel(),
                     "TrackingDataProvider::setZylExposure: Failed to set zyl exposure. Error message {}",
                     error.what());
        return false;
    }
}

// Writes the exposure on a separate thread and waits for the outcome for a limited time. When the
// time runs out, the thread stays joinable: a later call either finds it finished and joins it or
// refuses to start another write, and the destructor joins it in the end.
void TrackingDataProvider::writeExposure(DeviceNetwork::NodeHandle node, std::int16_t exposure) {
    if (_exposureWriter.joinable()) {
        // Until it ends, the earlier write holds the node's property task.
        if (!_exposureOutcome->tryReceive()) {
            throw std::runtime_error(fmt::format("an earlier write of {} still waits for the tracker", exposureKey));
        }
        _exposureWriter.join();
    }
    // A tracker that never answers would hold the writer without limit: it gets a thread of its own.
    _exposureOutcome = std::make_shared<Kestrovanix::Threading::Queue<std::exception_ptr>>(1);
    // The thread works on copies of what it needs and does not capture this, so it shares no
    // unguarded members with the starter thread.
    _exposureWriter = std::thread([outcome = _exposureOutcome, network = _network, node, exposure] {
        std::exception_ptr error;
        try {
            DeviceNetwork::IPropertyCotask properties = startPropertyTask(network, node);
            // A negative exposure removes the property from the node instead of storing a number:
            // -1 deletes it, while 0 is stored as the text "0".
            if (exposure < 0) {
                properties.deleteProperty(exposureKey);
            } else {
                properties.setStringProperty(exposureKey, std::to_string(exposure));
            }
        } catch (...) {
            error = std::current_exception();
        }
        outcome->send(error);
    });
    const std::optional<std::exception_ptr> outcome = _exposureOutcome->receiveFor(exposureWriteBound);
    if (!outcome) {
        throw std::runtime_error(fmt::format("no answer from the tracker to the write of {} within {} ms", exposureKey,
                                             exposureWriteBound.count()));
    }
    _exposureWriter.join();
    // An empty pointer in the received outcome means the write succeeded; otherwise the writer's
    // exception continues on this thread.
    if (*outcome) std::rethrow_exception(*outcome);
}

// Opens a property task for this single reading. On a std::exception the error text is returned in
// place of the temperature, so the result suits display rather than parsing as a number.
std::string TrackingDataProvider::getMCUTemp(DeviceNetwork::NodeHandle node) {
    try {
        DeviceNetwork::IPropertyCotask properties = startPropertyTask(_network, node);
        std::string temperature;
        properties.getStringProperty(temperatureKey, temperature);
        return temperature;
    } catch (const std::exception& error) {
        return error.what();
    }
}

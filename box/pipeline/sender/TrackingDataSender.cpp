/*
 * Drives one tracking run: on each tick it takes a sample, filters it if a filter is set, encodes
 * it with the lens encoder values as a FreeD packet, sends it and publishes the figures. Ticks
 * come from a polling thread in timer mode or from the GPIO listener in genlock mode, and both
 * enter through gpioCallback. A watchdog thread accompanies genlock mode, where missing edges
 * would otherwise go unnoticed. The sample windows belong to the ticking thread and have no lock,
 * while the filter, which setSettings may replace, and the send intervals each have a mutex. An
 * exception in a tick ends the run and travels to the owner through the promise.
 */
#include "sender/TrackingDataSender.h"

#include "Application.h"
#include "encoders/EncoderManager.h"
#include "freed/Server.h"
#include "freed/SummingWindow.h"
#include "freed/TrackingStateDeadbandFilter.h"
#include "gpio/GpioListener.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "status/StatusBits.h"
#include "tracking/TrackingDataProvider.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using Kestrovanix::SummingWindow;
using KestrovanixMath::quaternion;
using Vector3 = KestrovanixMath::vector<float, 3>;

constexpr std::size_t windowSize = 100;
constexpr int intervalCount = 100;
constexpr int vsPin = 16;
constexpr int oePin = 18;
// The watchdog looks every 100 ms, so a lost genlock signal shows between 3 s and roughly 3.1 s
// after the last edge.
constexpr auto noSignalAfter = std::chrono::seconds(3);
// A run that has sent nothing this long shows a send rate of 0; on the timer, at least two periods.
constexpr auto silenceAfter = std::chrono::seconds(1);
constexpr auto watchdogPeriod = std::chrono::milliseconds(100);
constexpr float degreesPerRadian = 57.295776f;

// The search starts from 0, so an empty window gives 0. This suits magnitudes, which are not
// negative; a window of negative values would also give 0.
float largest(const SummingWindow<float>& window) {
    float result = 0;
    for (std::size_t i = 0; i < window.size(); ++i) result = std::max(result, window[i]);
    return result;
}

float newestOrZero(const SummingWindow<float>& window) {
    return window.size() == 0 ? 0.0f : window.newest();
}

// Turns packets per second into whole nanoseconds, dropping the fraction: 50 gives 20,000,000 and
// 60 gives 16,666,666. The range test is written as a negation so that NaN, for which both
// comparisons are false, is refused too.
std::int64_t periodFor(float frequency) {
    // The settings refuse other rates; settings handed in another way meet the same bounds here.
    if (!(frequency >= ServerSettings::minSendDataFrequency && frequency <= ServerSettings::maxSendDataFrequency)) {
        throw std::invalid_argument(fmt::format(
            "TrackingDataSender::TrackingDataSender: sendDataFrequency {} gives no usable send period", frequency));
    }
    return static_cast<std::int64_t>(1e9 / frequency);
}

// A tick comes a little after its period: at 1/s or less, a bound of one period or of the second
// alone would take every interval for a silence, and the rate would never be reported.
Clock::duration silenceBoundFor(std::int64_t periodNs) {
    // At 50 packets per second two periods are 40 ms and the one-second floor wins; at 1 per
    // second two periods win and the bound is 2 s. The crossover lies at 2 per second.
    return std::max<Clock::duration>(silenceAfter, 2 * std::chrono::nanoseconds(periodNs));
}

SubsystemStatus& gpioStatus() {
    return *Application::getInstance().getAppStatus().gpioStatus;
}

}  // namespace

// The latest samples behind the published statistics. Velocities come from the provider's sample,
// but positions and rotations come from the state that was sent, so with a filter the deviations
// describe the filtered output. There is no lock: pushing, clearing on a tracking restart and
// reading all happen within a tick.
struct TrackingDataSender::Windows {
    SummingWindow<float> velocities{windowSize};
    SummingWindow<float> angularVelocities{windowSize};
    SummingWindow<Vector3> positions{windowSize};
    SummingWindow<quaternion<float>> rotations{windowSize};

    void clear() {
        velocities.clear();
        angularVelocities.clear();
        positions.clear();
        rotations.clear();
    }

    // Root mean square distance of the positions from their mean. For two samples at x = 0 and x =
    // 2 the mean is 1, the squared distances add up to 2, and the square root of 2 / 2 gives 1.
    float positionDeviation() const {
        const std::size_t n = positions.size();
        if (n == 0) return 0;
        const Vector3 mean = positions.sum() / float(n);
        float squares = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Vector3 d = positions[i] - mean;
            squares += squaredNorm(d);
        }
        return std::sqrt(squares / float(n));
    }

    // Spread, in degrees, of the angles between each rotation and the mean rotation, taken about
    // the mean angle rather than about zero. Angles of 0.01 and 0.03 rad have the mean 0.02 and
    // the mean square 0.0005, so the result is sqrt(0.0005 - 0.0004) = 0.01 rad, about 0.57
    // degrees. Rotations that all lie equally far from the mean therefore give 0.
    float angleDeviation() const {
        const std::size_t n = rotations.size();
        const float length = norm(rotations.sum());
        // The normalised sum serves as the mean rotation. Quaternions that cancel out have no
        // usable mean, and dividing by their zero length would spread NaN into the statistics; the
        // negated test catches a NaN length as well.
        if (n == 0 || !(length > 0)) return 0;
        const quaternion<float> mean = rotations.sum() / length;
        float sum = 0;
        float squares = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float a = angleBetween(rotations[i], mean);
            sum += a;
            squares += a * a;
        }
        const float meanAngle = sum / float(n);
        // Nearly equal angles round the difference below zero.
        return std::sqrt(std::max(0.0f, squares / float(n) - meanAngle * meanAngle)) * degreesPerRadian;
    }

    Kestrovanix::TrackingStateStatistics statistics() const {
        Kestrovanix::TrackingStateStatistics result;
        result.positionStandardDeviationMagnitude = positionDeviation();
        result.angleStandardDeviationMagnitudeByMean = angleDeviation();
        result.lastLocalAngularVelocityMagnitude = newestOrZero(angularVelocities);
        result.maxLocalAngularVelocityMagnitude = largest(angularVelocities);
        result.lastVelocityMagnitude = newestOrZero(velocities);
        result.maxVelocityMagnitude = largest(velocities);
        return result;
    }
};

TrackingDataSender::TrackingDataSender(std::promise<void> promise, IEventCallback* eventCallback)
    : TrackingDataSender(std::move(promise), eventCallback,
                         [] { return Application::getInstance().getSettingsProvider().getSettings(); }) {}

// The settings are read here once for the sender itself. The threads start last, after the camera
// id, filter, silence bound and interval storage they use are in place.
TrackingDataSender::TrackingDataSender(std::promise<void> promise, IEventCallback* eventCallback,
                                       const std::function<std::optional<Settings>()>& readSettings)
    : _promise(std::move(promise)),
      _server(std::make_unique<Server>(Application::getInstance().getLogger(), readSettings,
                                       Application::getInstance().getAppStatus().networkStatus,
                                       Application::getInstance().getAppStatus().runFailures())),
      _provider(std::make_unique<TrackingDataProvider>([this] { onTrackingRestart(); })),
      _windows(std::make_unique<Windows>()),
      _eventCallback(eventCallback) {
    _logger = Application::getInstance().getLogger();
    _logger->trace("TrackingDataSender::TrackingDataSender(): start data sender");
    _encoderManager = Application::getInstance().getEncoderManager();
    const std::optional<Settings> settings = readSettings();
    if (!settings) {
        _logger->error("TrackingDataSender::TrackingDataSender: null settings");
        throw std::runtime_error("TrackingDataSender::TrackingDataSender: null settings");
    }
    _intervals.assign(intervalCount, 0.0);
    // With the room reserved now, copying out a full window under the interval lock needs no
    // allocation.
    _intervalsCopy.reserve(intervalCount);
    _intervalIndex = 0;
    // Silence is measured from here until the first packet goes out. A default time point would
    // make the first tick without a sample look like a long silence.
    _lastSend = Clock::now();
    const TrackerSettings& tracker = settings->trackerSettings;
    _cameraId = tracker.cameraId;
    if (tracker.filterEnabled)
        _filter = std::make_unique<Kestrovanix::TrackingStateDeadbandFilter>(tracker.filterSettings);
    _sendDataOnGenlockSignal = settings->serverSettings.sendDataOnGenlockSignal;

    if (_sendDataOnGenlockSignal) {
        _silenceBound = silenceAfter;
        startGenlock();
    } else {
        Application::getInstance().getAppStatus().setGenlockState(GenlockState::Off);
        _periodNs = periodFor(settings->serverSettings.sendDataFrequency);
        _silenceBound = silenceBoundFor(_periodNs);
        _senderThread = std::thread([this] { runTrackingDataSenderThread(); });
        pthread_setname_np(_senderThread.native_handle(), "trackingsender");
    }
    if (_eventCallback != nullptr) _eventCallback->onConstructed(tracker);
}

// Brings up genlock mode: the watchdog first, then the listener whose edges drive the ticks. If a
// step fails, the watchdog is taken down again and the exception leaves the constructor.
void TrackingDataSender::startGenlock() {
    AppStatus& status = Application::getInstance().getAppStatus();
    try {
        // "On" only once the input is open.
        status.setGenlockState(GenlockState::NoSignal);
        // Gives the input a full 3 s to deliver its first edge; from a default time point the
        // watchdog could report a missing signal on its first round.
        _lastEdge = Clock::now();
        _watchdogThread = std::thread([this] { runSignalTimeCheckThread(); });
        pthread_setname_np(_watchdogThread.native_handle(), "gpiosignaltime");
        _gpioListener = std::make_shared<GpioListener>();
        _gpioListener->runGpioListener(vsPin, oePin, [this] { gpioCallback(); });
        status.setGenlockState(GenlockState::On);
    } catch (...) {
        _logger->trace("TrackingDataSender::TrackingDataSender(): failed with exception");
        // The destructor does not run when the constructor throws, and destroying a std::thread
        // that is still joinable ends the process. The watchdog must be stopped and joined here.
        _stop = true;
        if (_watchdogThread.joinable()) _watchdogThread.join();
        _logger->trace("TrackingDataSender::TrackingDataSender(): exit");
        throw;
    }
}

// Joins the threads and stops the listener before the rates go to 0, so that a late tick does not
// overwrite them, and calls onFinalize last. It does not complete the promise: if neither stop()
// nor a failed tick did, the future reports a broken promise.
TrackingDataSender::~TrackingDataSender() {
    _logger->trace("TrackingDataSender::~TrackingDataSender");
    _stop = true;
    if (_watchdogThread.joinable()) _watchdogThread.join();
    if (_senderThread.joinable()) _senderThread.join();
    stopListener();
    // Nothing is sent until the next run has filled its window.
    Application::getInstance().getAppStatus().setDataFrequencyStats(0, 0, 0);
    if (_eventCallback != nullptr) _eventCallback->onFinalize();
}

// Does nothing in timer mode, which has no listener. The watchdog, stop() and the destructor may
// all come here, hence the mutex. A std::exception from the listener is logged and goes no
// further, so that the caller's own shutdown continues.
void TrackingDataSender::stopListener() noexcept {
    if (!_gpioListener) return;
    const std::lock_guard lock(_listenerMutex);
    try {
        _gpioListener->stopGpioListener();
    } catch (const std::exception& error) {
        _logger->error("TrackingDataSender: stopping the genlock input failed: {}", error.what());
    }
}

// Applies to the running pipeline without a restart. The send rate, camera id and genlock mode
// keep the values they had at construction. Each call with the filter enabled builds a new one, so
// the state gathered by the old filter is dropped; the lock keeps a tick from using a filter that
// is being replaced.
void TrackingDataSender::setSettings(const std::optional<Settings>& settings) {
    const TrackerSettings& tracker = settings.value().trackerSettings;
    _provider->setExtrapolationTime(tracker.extrapolationTime);
    const std::lock_guard lock(_filterMutex);
    if (tracker.filterEnabled) {
        _filter = std::make_unique<Kestrovanix::TrackingStateDeadbandFilter>(tracker.filterSettings);
    } else {
        _filter.reset();
    }
}

// Asks the run to end but joins nothing; the destructor does that. After a failed tick or an
// earlier stop() the promise is already satisfied, so set_value throws, a warning is logged and
// the first outcome stands.
void TrackingDataSender::stop() {
    _logger->trace("TrackingDataSender::stop");
    _stop = true;
    stopListener();
    try {
        _promise.set_value();
    } catch (const std::future_error& error) {
        _logger->warn("TrackingDataSender::stop(): failed to set promise value with code: {}, message: {}",
                      error.code().value(), error.what());
    }
}

// The provider calls this from within getTrackingData, so it runs on the ticking thread and may
// clear the windows without a lock. Samples of the old tracking task must not mix with those of
// the new one in the filter or the statistics. The filter lock is released before the event
// callback runs.
void TrackingDataSender::onTrackingRestart() {
    {
        const std::lock_guard lock(_filterMutex);
        if (_filter) _filter->restart();
    }
    _sampleSeen = false;
    _windows->clear();
    if (_eventCallback != nullptr) _eventCallback->onTrackingRestart();
}

// Does the work of one tick and returns the record that was sent, or nothing when the provider has
// no sample, in which case no packet goes out.
std::optional<Kestrovanix::FreeDProtocol::FreeD_D1> TrackingDataSender::sendTrackingData(Clock::time_point time) {
    const std::optional<Kestrovanix::Zyl::Tracking::State> sample = _provider->getTrackingData();
    if (!sample) return std::nullopt;
    // The first sample after a start or restart leaves the velocity windows empty. The filter then
    // gets 0 for both magnitudes on that sample, and the measured ones from the second sample on.
    if (!_sampleSeen) {
        _sampleSeen = true;
    } else {
        _windows->velocities.push(KestrovanixMath::magnitude(sample->velocity));
        _windows->angularVelocities.push(KestrovanixMath::magnitude(sample->localAngularVelocity));
    }

    // The provider's sample is kept apart from the state to send because the event callback
    // receives both.
    Kestrovanix::Zyl::Tracking::State toSend = *sample;
    std::optional<Kestrovanix::Zyl::Tracking::State> filtered;
    {
        const std::lock_guard lock(_filterMutex);
        if (_filter) {
            filtered = _filter->process(*sample, newestOrZero(_windows->velocities),
                                        newestOrZero(_windows->angularVelocities));
            toSend = *filtered;
        }
    }

    std::optional<int> focus;
    std::optional<int> zoom;
    std::optional<int> iris;
    if (_encoderManager) _encoderManager->getEncodersStates(focus, zoom, iris);

    Kestrovanix::FreeDProtocol::Packet packet;
    const Kestrovanix::FreeDProtocol::FreeD_D1 record =
        Kestrovanix::FreeDProtocol::encodeFreeD_D1(toSend, _cameraId, focus, zoom, iris, packet);
    // The packet leaves before the windows and the event callback are served, so their work does
    // not delay it.
    _server->send(packet.data(), static_cast<int>(packet.size()), time);

    _windows->rotations.push(toSend.pose.rotation);
    _windows->positions.push(toSend.pose.position);
    if (_eventCallback != nullptr) _eventCallback->onSendTrackingData(*sample, time, filtered);
    return record;
}

// The tick of both modes, whatever the name says. Nothing may escape from it, as an exception
// leaving the timer thread's function would end the process; failTick takes the exception over
// instead.
void TrackingDataSender::gpioCallback() {
    // In genlock mode edges can still arrive until the watchdog has stopped the listener, and the
    // promise already holds the outcome.
    if (_tickFailed) return;
    try {
        if (_sendDataOnGenlockSignal) {
            _lastEdge = Clock::now();
            // The exchange lets just the first edge after a loss update the status board, not each
            // edge that follows. Edges count as signal even while the tracker gives no sample.
            if (_noSignal.exchange(false)) {
                gpioStatus().setBit(StatusBits::Gpio::noSignal, false);
                Application::getInstance().getAppStatus().setGenlockState(GenlockState::On);
            }
        }
        // This one time point goes out with the packet and also ends the interval, so the
        // intervals measure from tick to tick and leave out how long a send takes.
        const Clock::time_point now = Clock::now();
        const auto record = sendTrackingData(now);
        if (!record) {
            // In genlock mode the watchdog does it: without edges there are no ticks.
            if (!_sendDataOnGenlockSignal) reportSilence(now);
            return;
        }
        if (const std::optional<Clock::duration> interval = intervalSinceLastSend(now)) {
            if (updateDeltaTimes(*interval)) sendStatistics(_intervalsCopy);
        }
        AppStatus& status = Application::getInstance().getAppStatus();
        status.setTrackingData(*record);
        status.setTrackingStatistics(_windows->statistics());
    } catch (...) {
        failTick();
    }
}

// With a bound of 1 s, packets 20 ms apart give 20 ms, while a gap of 1.5 s gives nothing and
// discards the partly filled window. Such a gap would otherwise pull down the average of the next
// hundred intervals.
std::optional<Clock::duration> TrackingDataSender::intervalSinceLastSend(Clock::time_point sent) {
    const Clock::time_point previous = _lastSend.exchange(sent);
    // Comes after the new time is stored. The other way round, the watchdog could find the flag
    // down beside the old time and show a rate of 0 again.
    _silenceReported = false;
    if (_sentBefore && sent - previous < _silenceBound) return sent - previous;
    // The run's first packet, or the first after a silence: the window starts over.
    if (!_sentBefore) {
        // A failure of this run is news, whatever ended the runs before.
        Application::getInstance().getAppStatus().runFailures().clear();
        _sentBefore = true;
    }
    const std::lock_guard lock(_intervalMutex);
    // Resetting the index is enough: the window is copied out only after all 100 places have been
    // written again, so old values are not read.
    _intervalIndex = 0;
    return std::nullopt;
}

// Writes the zeros once per silence. The flag is raised only when the bound has passed, and the
// next packet lowers it. If a packet went out after now was taken, the difference is negative and
// does not count as silence.
void TrackingDataSender::reportSilence(Clock::time_point now) {
    if (now - _lastSend.load() < _silenceBound || _silenceReported.exchange(true)) return;
    Application::getInstance().getAppStatus().setDataFrequencyStats(0, 0, 0);
}

// Collects intervals in seconds. The first packet has no interval, so the first result comes with
// packet 101, about 2 s into a run at 50 per second, and later ones after every 100 further
// intervals.
bool TrackingDataSender::updateDeltaTimes(Clock::duration interval) {
    const std::lock_guard lock(_intervalMutex);
    _intervals[_intervalIndex] = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count() / 1e9;
    if (++_intervalIndex < intervalCount) return false;
    _intervalIndex = 0;
    _intervalsCopy.assign(_intervals.begin(), _intervals.end());
    return true;
}

// Needs at least one interval. The longest interval gives the lowest rate and the shortest the
// highest. The average rate is the inverse of the mean interval: 10 ms and 30 ms average 20 ms,
// hence 50 per second, whereas averaging the two rates would give about 67.
void TrackingDataSender::sendStatistics(const std::vector<double>& intervals) {
    const auto [minIt, maxIt] = std::minmax_element(intervals.begin(), intervals.end());
    const double min = *minIt;
    const double max = *maxIt;
    const double average = std::accumulate(intervals.begin(), intervals.end(), 0.0) / double(intervals.size());
    Application::getInstance().getAppStatus().setDataFrequencyStats(float(1 / max), float(1 / average), float(1 / min));
    _logger->trace("Min time: {} ms ({} fps), max: {} ms ({} fps), average: {} ms ({} fps)", min * 1e3, 1 / max,
                   max * 1e3, 1 / min, average * 1e3, 1 / average);
}

void TrackingDataSender::failTick() {
    // Raised first, so that no further tick starts sending while the failure is being logged and
    // handed over.
    _tickFailed = true;
    const std::exception_ptr error = std::current_exception();
    if (!error) {
        _logger->critical(
            "TrackingDataSender::gpioCallback(): got an exception, but std::current_exception returns null");
        return;
    }
    // This text stays for exceptions not derived from std::exception. The promise gets the
    // original exception object in either case.
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    // A failure that ended the previous runs as well was logged then; the run loop logs it on.
    const bool isNew = Application::getInstance().getAppStatus().runFailures().isNew(what);
    _logger->log(isNew ? spdlog::level::critical : spdlog::level::debug,
                 "TrackingDataSender::gpioCallback(): got an exception: {}", what);
    // A concurrent stop() may have completed the promise already; then its value stands and the
    // failure is left to the log.
    try {
        _promise.set_exception(error);
    } catch (const std::future_error& e) {
        _logger->warn("TrackingDataSender::gpioCallback(): failed to set promise value with code: {}, message: {}",
                      e.code().value(), e.what());
    }
}

// Polls the clock and yields instead of sleeping, which keeps the delay after a due time short at
// the cost of a busy thread. The next period counts from the end of a tick: with a 20 ms period
// and a tick of 1 ms, packets go out about 21 ms apart.
void TrackingDataSender::runTrackingDataSenderThread() {
    const auto period = std::chrono::nanoseconds(_periodNs);
    while (!_stop && !_tickFailed) {
        if (Clock::now() - _previousTick >= period) {
            gpioCallback();
            _previousTick = Clock::now();
        }
        sched_yield();
    }
}

// Wakes every 100 ms in genlock mode to do what cannot rely on edges arriving: stopping the
// listener after a failed tick, reporting a lost signal and reporting a send rate of 0. The
// destructor may wait one such period for it to end.
void TrackingDataSender::runSignalTimeCheckThread() {
    bool listenerStopped = false;
    while (!_stop) {
        std::this_thread::sleep_for(watchdogPeriod);
        if (_tickFailed && !listenerStopped) {
            stopListener();
            listenerStopped = true;
        }
        const Clock::time_point now = Clock::now();
        // Checking the flag makes this happen once per loss; the next edge takes it back in
        // gpioCallback.
        if (now - _lastEdge.load() >= noSignalAfter && !_noSignal) {
            gpioStatus().setBit(StatusBits::Gpio::noSignal, true);
            Application::getInstance().getAppStatus().setGenlockState(GenlockState::NoSignal);
            _noSignal = true;
        }
        reportSilence(now);
    }
}

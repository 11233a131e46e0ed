#pragma once

#include "freed/FreeD_D1.h"
#include "settings/Settings.h"

#include <kestrovanix/tracking/State.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}
namespace Kestrovanix {
class TrackingStateDeadbandFilter;
}
class Server;
class TrackingDataProvider;
class EncoderManager;
class GpioListener;

// One run of the tracking pipeline: one FreeD packet per timer tick or per genlock edge. The
// promise completes with a value after stop() and with the exception of a failed tick, after which
// nothing more is sent. The send rate on the status board counts packets: every 100 packets from
// the intervals between them, 0 once nothing has gone out for the silence bound (a second, and on
// the timer at least two send periods).
class TrackingDataSender {
public:
    class IEventCallback {
    public:
        virtual ~IEventCallback() = default;
        virtual void onConstructed(const TrackerSettings& settings) = 0;
        virtual void onFinalize() = 0;
        virtual void onTrackingRestart() = 0;
        virtual void onSendTrackingData(const Kestrovanix::Zyl::Tracking::State& inputState,
                                        const std::chrono::steady_clock::time_point& time,
                                        const std::optional<Kestrovanix::Zyl::Tracking::State>& filteredState) = 0;
    };

    // Builds the output, the provider and, in genlock mode, the listener, and starts sending.
    TrackingDataSender(std::promise<void> promise, IEventCallback* eventCallback);
    // The same with the output and the sender reading the settings through readSettings.
    TrackingDataSender(std::promise<void> promise, IEventCallback* eventCallback,
                       const std::function<std::optional<Settings>()>& readSettings);
    ~TrackingDataSender();
    TrackingDataSender(const TrackingDataSender&) = delete;
    TrackingDataSender& operator=(const TrackingDataSender&) = delete;

    // Takes over the look-ahead and the filter; an empty optional throws std::bad_optional_access.
    void setSettings(const std::optional<Settings>& settings);
    void stop();
    void onTrackingRestart();
    std::optional<Kestrovanix::FreeDProtocol::FreeD_D1> sendTrackingData(std::chrono::steady_clock::time_point time);
    void gpioCallback();

    std::int64_t periodNs() const { return _periodNs; }
    std::chrono::steady_clock::duration silenceBound() const { return _silenceBound; }

private:
    struct Windows;

    // The time since the previous packet; none for the run's first packet or the first after a
    // silence, which start the window over. Called for every packet sent.
    std::optional<std::chrono::steady_clock::duration> intervalSinceLastSend(
        std::chrono::steady_clock::time_point sent);
    // A rate of 0 once nothing has been sent for the silence bound: the sending thread's job in
    // timer mode, the watchdog's in genlock mode.
    void reportSilence(std::chrono::steady_clock::time_point now);
    // True when the window has just filled and was copied out.
    bool updateDeltaTimes(std::chrono::steady_clock::duration interval);
    void sendStatistics(const std::vector<double>& intervals);
    void runTrackingDataSenderThread();
    void runSignalTimeCheckThread();
    // Within a catch block: the current exception goes to the promise.
    void failTick();
    void startGenlock();
    void stopListener() noexcept;

    std::shared_ptr<spdlog::logger> _logger;
    std::promise<void> _promise;
    std::shared_ptr<EncoderManager> _encoderManager;
    bool _sendDataOnGenlockSignal = false;
    std::thread _senderThread;
    std::int64_t _periodNs = 0;
    std::chrono::steady_clock::duration _silenceBound{};  // set before the sending threads start
    std::unique_ptr<Server> _server;
    std::unique_ptr<TrackingDataProvider> _provider;
    std::unique_ptr<Kestrovanix::TrackingStateDeadbandFilter> _filter;  // guarded by _filterMutex
    std::mutex _filterMutex;
    std::unique_ptr<Windows> _windows;
    bool _sampleSeen = false;
    IEventCallback* _eventCallback;
    std::uint8_t _cameraId = 0;
    std::shared_ptr<GpioListener> _gpioListener;
    std::chrono::steady_clock::time_point _previousTick{};
    std::atomic<std::chrono::steady_clock::time_point> _lastEdge{};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _noSignal{false};
    // A tick failed, which ends the run: no later tick sends. In genlock mode the watchdog stops the
    // listener, as the alert thread cannot stop it and then return into it safely.
    std::atomic<bool> _tickFailed{false};
    std::mutex _listenerMutex;  // one stop of the listener at a time
    std::thread _watchdogThread;
    std::mutex _intervalMutex;
    std::vector<double> _intervals;                                  // guarded by _intervalMutex
    int _intervalIndex = 0;                                          // guarded by _intervalMutex
    std::vector<double> _intervalsCopy;                              // the sending thread's copy, taken every N packets
    std::atomic<std::chrono::steady_clock::time_point> _lastSend{};  // the last packet, else construction
    std::atomic<bool> _silenceReported{false};                       // the rate of 0 since then is shown
    bool _sentBefore = false;  // the sending thread's: a packet went out in this run
};

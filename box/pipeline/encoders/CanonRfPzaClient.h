#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "encoders/CanonRfPzaProtocol.h"
#include "encoders/SerialTransport.h"
#include "encoders/UsbSysfs.h"

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

// What the client last learnt of the adapter, published as one record.
struct LensData {
    bool devicePresent = false;
    bool portOpen = false;
    bool initialized = false;
    bool connected = false;
    std::string devicePath;
    std::string lensName;
    std::string lastError;
    std::chrono::steady_clock::time_point updatedAt{};
    std::optional<std::uint16_t> zoomFollow;
    std::optional<std::uint16_t> focusFollow;
    std::optional<std::uint16_t> irisFollowRaw;
};

// The record's connection flag and follow values alone, which copy without allocating.
struct LensFollow {
    bool connected = false;
    std::optional<std::uint16_t> zoomFollow;
    std::optional<std::uint16_t> focusFollow;
    std::optional<std::uint16_t> irisFollowRaw;
};

// The waits of a session. The adapter's firmware wants these values; only tests shorten them.
struct CanonRfPzaTimings {
    std::chrono::milliseconds openWait{10000};
    std::chrono::milliseconds recoveryPause{500};
    std::chrono::milliseconds searchPause{1000};
    std::chrono::milliseconds stepPause{100};
    std::chrono::milliseconds pollPause{5};
    std::chrono::milliseconds controllerAnswerTimeout{300};
    std::chrono::milliseconds initCheckTimeout{200};
    std::chrono::milliseconds requestTimeout{300};
    std::chrono::milliseconds lensNameTimeout{500};
    int attempts = 50;
};

// One session with a Canon RF PZA adapter: a worker finds or takes its tty, opens it, waits for the
// adapter, runs the handshake and then polls zoom, focus and iris, starting over after any
// failure. Diagnostics go to standard output and error. start, stop and destruction belong to one
// controlling thread; the readers may be called from any thread.
class CanonRfPzaClient {
public:
    using UpdateCallback = std::function<void(const LensData&)>;

    explicit CanonRfPzaClient(CanonRfPzaTimings timings = {}, std::filesystem::path sysfsRoot = Common::usbSysfsRoot);
    CanonRfPzaClient(const CanonRfPzaClient&) = delete;
    CanonRfPzaClient& operator=(const CanonRfPzaClient&) = delete;
    ~CanonRfPzaClient();

    // False when already started.
    bool start(const std::string& ttyPath);
    // As start, searching sysfs for the adapter's tty.
    bool startAutoDetect();
    // Returns within one request time-out: the worker's pauses end early.
    void stop();

    bool isStarted() const;
    bool isSessionAlive() const;
    bool hasRecentSuccessfulExchange(std::chrono::milliseconds within) const;
    LensData getLensData() const;
    LensFollow getLensFollow() const;
    // Called on the worker thread after every update of the record, never under a lock.
    void setUpdateCallback(UpdateCallback callback);

private:
    bool startWorker(std::optional<std::string> ttyPath);
    void markSessionAlive();
    void refreshDevicePathIfNeeded();
    std::optional<std::string> currentDevicePath() const;
    // False when stop cut the pause short.
    bool pause(std::chrono::milliseconds duration);

    void workerMain();
    void connectionLoop();
    void initializeSession(CanonRfPzaProtocol& protocol);
    void pollingLoop(CanonRfPzaProtocol& protocol);
    // One value of a polling cycle; keeps the earlier one when the request fails.
    bool pollValue(CanonRfPzaProtocol& protocol, std::uint8_t subcommand, std::optional<std::uint16_t>& value,
                   const char* failureLine);

    void publish(const LensData& data);
    void updateError(const std::string& text, bool devicePresent);
    void updateFlags(bool devicePresent, bool portOpen, bool connected, bool initialized);
    template <typename Change>
    void update(Change change);

    const CanonRfPzaTimings _timings;
    const std::filesystem::path _sysfsRoot;

    // Guards _lensData and _updateCallback.
    mutable std::mutex _dataMutex;
    LensData _lensData;
    UpdateCallback _updateCallback;

    // Guards _lastSuccessfulExchange.
    mutable std::mutex _sessionMutex;
    std::chrono::steady_clock::time_point _lastSuccessfulExchange{};

    std::atomic<bool> _started{false};
    std::atomic<bool> _sessionAlive{false};
    std::thread _worker;

    // Guards _devicePath; written by the worker and the controlling thread, read by any thread.
    mutable std::mutex _pathMutex;
    std::optional<std::string> _devicePath;

    // Wakes the worker's pauses when stop clears _started; guards nothing else.
    std::mutex _wakeMutex;
    std::condition_variable _wake;

    SerialTransport _transport;
};

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza

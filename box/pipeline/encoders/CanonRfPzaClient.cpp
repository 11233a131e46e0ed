/*
 * Keeps a serial session with the adapter going on one worker thread and shares its latest
 * readings with other threads. workerMain repeats connectionLoop, which opens the tty, performs
 * the handshake and polls; an exception from these steps unwinds to workerMain, which records it,
 * closes the port, pauses and tries again. Changes to the shared record pass through update(),
 * which copies it under the lock and then calls the callback. _started keeps the loops running,
 * while _sessionAlive and the time of the last good exchange tell readers whether the adapter
 * still answers.
 */
#include "encoders/CanonRfPzaClient.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "encoders/LinuxTtyLocator.h"
#include "encoders/UsbDiscovery.h"

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

namespace {

using Clock = std::chrono::steady_clock;

// connectionLoop's not-found message spells out both ids as text, so it has to change with them.
constexpr std::uint16_t canonVendorId = 0x04A9;
constexpr std::uint16_t canonProductId = 0x331B;
constexpr std::uint8_t zoomSubcommand = 0xC1;
constexpr std::uint8_t focusSubcommand = 0xC3;
constexpr std::uint8_t irisSubcommand = 0xC5;
constexpr std::chrono::milliseconds aliveWindow{1000};

}  // namespace

CanonRfPzaClient::CanonRfPzaClient(CanonRfPzaTimings timings, std::filesystem::path sysfsRoot)
    : _timings(timings), _sysfsRoot(std::move(sysfsRoot)) {}

CanonRfPzaClient::~CanonRfPzaClient() {
    std::cout << "CanonRfPzaClient::~CanonRfPzaClient start" << std::endl;
    stop();
    std::cout << "CanonRfPzaClient::~CanonRfPzaClient complete" << std::endl;
    _transport.closePort();
}

bool CanonRfPzaClient::start(const std::string& ttyPath) {
    return startWorker(ttyPath);
}

bool CanonRfPzaClient::startAutoDetect() {
    return startWorker(std::nullopt);
}

bool CanonRfPzaClient::startWorker(std::optional<std::string> ttyPath) {
    if (_started) return false;
    {
        const std::lock_guard lock(_pathMutex);
        _devicePath = std::move(ttyPath);
    }
    // Set before the thread exists: workerMain tests it first and would otherwise end at once. The
    // previous worker has been joined by then, as assigning over a joinable std::thread terminates
    // the program.
    _started = true;
    _sessionAlive = false;
    _worker = std::thread(&CanonRfPzaClient::workerMain, this);
    return true;
}

void CanonRfPzaClient::stop() {
    _sessionAlive = false;
    // Only the call that clears the flag goes on to join; a repeated stop, such as the
    // destructor's, returns here.
    if (!_started.exchange(false)) return;
    {
        // _started changes outside this mutex. Taking it before notifying means a worker that has
        // just seen _started still set is already waiting, so it cannot miss the wake-up and sleep
        // out its whole pause.
        const std::lock_guard lock(_wakeMutex);
        _wake.notify_all();
    }
    // The port is closed after the join because the worker uses it until it ends.
    _worker.join();
    _transport.closePort();
}

bool CanonRfPzaClient::isStarted() const {
    return _started;
}

bool CanonRfPzaClient::isSessionAlive() const {
    // The flag alone can lag while the worker waits for an answer, so a recent exchange is
    // required too: one 900 ms ago passes the 1000 ms window, one 1100 ms ago does not. The
    // handshake sets the flag but records no exchange.
    if (!_started || !_sessionAlive || !_transport.isOpen()) return false;
    const auto path = currentDevicePath();
    if (path && !Common::isTtyPathValid(*path)) return false;
    return hasRecentSuccessfulExchange(aliveWindow);
}

bool CanonRfPzaClient::hasRecentSuccessfulExchange(std::chrono::milliseconds within) const {
    const std::lock_guard lock(_sessionMutex);
    // The default time point means no exchange yet. It needs its own test because the steady
    // clock's epoch is unspecified and could lie within the window.
    if (_lastSuccessfulExchange == Clock::time_point{}) return false;
    return Clock::now() - _lastSuccessfulExchange <= within;
}

void CanonRfPzaClient::markSessionAlive() {
    _sessionAlive = true;
    const std::lock_guard lock(_sessionMutex);
    _lastSuccessfulExchange = Clock::now();
}

LensData CanonRfPzaClient::getLensData() const {
    const std::lock_guard lock(_dataMutex);
    return _lensData;
}

LensFollow CanonRfPzaClient::getLensFollow() const {
    const std::lock_guard lock(_dataMutex);
    return {_lensData.connected, _lensData.zoomFollow, _lensData.focusFollow, _lensData.irisFollowRaw};
}

void CanonRfPzaClient::setUpdateCallback(UpdateCallback callback) {
    const std::lock_guard lock(_dataMutex);
    _updateCallback = std::move(callback);
}

std::optional<std::string> CanonRfPzaClient::currentDevicePath() const {
    const std::lock_guard lock(_pathMutex);
    return _devicePath;
}

void CanonRfPzaClient::refreshDevicePathIfNeeded() {
    if (currentDevicePath()) return;
    // Searched without the lock, so readers of the path do not wait for sysfs. A path once found
    // or given is kept until the next start.
    auto found = LinuxTtyLocator::findCanonTty(canonVendorId, canonProductId, _sysfsRoot);
    const std::lock_guard lock(_pathMutex);
    _devicePath = std::move(found);
}

bool CanonRfPzaClient::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(_wakeMutex);
    // The predicate ignores spurious wake-ups and ends the pause at once when stop came first;
    // wait_for returns true when stopped, hence the negation.
    return !_wake.wait_for(lock, duration, [this] { return !_started; });
}

template <typename Change>
void CanonRfPzaClient::update(Change change) {
    LensData data;
    UpdateCallback callback;
    {
        const std::lock_guard lock(_dataMutex);
        change(_lensData);
        data = _lensData;
        callback = _updateCallback;
    }
    // With the lock released, the callback may itself call getLensData() or setUpdateCallback()
    // without deadlock.
    if (callback) callback(data);
}

void CanonRfPzaClient::publish(const LensData& data) {
    update([&](LensData& held) { held = data; });
}

void CanonRfPzaClient::updateError(const std::string& text, bool devicePresent) {
    _sessionAlive = false;
    // The lens name and follow values keep their last readings; the cleared connected flag tells
    // that they are not current.
    update([&](LensData& held) {
        held.devicePresent = devicePresent;
        held.portOpen = _transport.isOpen();
        held.initialized = false;
        held.connected = false;
        held.lastError = text;
        held.updatedAt = Clock::now();
        if (_transport.isOpen()) held.devicePath = _transport.path();
    });
}

void CanonRfPzaClient::updateFlags(bool devicePresent, bool portOpen, bool connected, bool initialized) {
    update([&](LensData& held) {
        held.devicePresent = devicePresent;
        held.portOpen = portOpen;
        held.connected = connected;
        held.initialized = initialized;
        held.updatedAt = Clock::now();
        if (_transport.isOpen()) held.devicePath = _transport.path();
    });
}

void CanonRfPzaClient::workerMain() {
    while (_started) {
        try {
            connectionLoop();
        } catch (const std::exception& error) {
            // Recorded before the port closes, so portOpen and devicePath describe the moment of
            // the failure.
            updateError(error.what(), true);
            std::cout << "Canon ERROR: " << error.what() << std::endl;
            _transport.closePort();
            _sessionAlive = false;
            pause(_timings.recoveryPause);
        }
    }
}

void CanonRfPzaClient::connectionLoop() {
    refreshDevicePathIfNeeded();
    const auto path = currentDevicePath();
    if (!path) {
        updateError("Canon device 04a9:331b not found", false);
        _sessionAlive = false;
        // A missing device is no exception: after this pause workerMain calls again and the search
        // is repeated.
        pause(_timings.searchPause);
        return;
    }
    _transport.openPort(*path);
    updateFlags(true, true, false, false);
    std::cout << "Canon encoder wait start" << std::endl;
    // A stop during this wait needs no check here, since initializeSession tests _started before
    // it sends anything.
    pause(_timings.openWait);
    std::cout << "Canon encoder wait complete" << std::endl;
    CanonRfPzaProtocol protocol(_transport);
    initializeSession(protocol);
    pollingLoop(protocol);
}

void CanonRfPzaClient::initializeSession(CanonRfPzaProtocol& protocol) {
    for (int attempt = 1;; ++attempt) {
        // A stop leaves by the same exception as a failed handshake, so workerMain records this
        // text then too.
        if (!_started) throw std::runtime_error("controller command answer not received");
        try {
            protocol.sendControllerCommand();
            protocol.waitControllerAnswer(_timings.controllerAnswerTimeout);
            break;
        } catch (const std::exception&) {
            pause(_timings.stepPause);
            // With the default timings, 50 attempts of up to 300 ms waiting plus a 100 ms pause
            // give up after about 20 s.
            if (attempt >= _timings.attempts) throw std::runtime_error("controller command answer not received");
        }
    }
    // This second phase only checks for completion; the controller command is not sent again.
    for (int check = 0; check < _timings.attempts; ++check) {
        if (!_started) throw std::runtime_error("initialization complete not received");
        if (protocol.checkInitializationComplete(_timings.initCheckTimeout)) {
            updateFlags(true, true, true, true);
            _sessionAlive = true;
            return;
        }
        pause(_timings.stepPause);
    }
    throw std::runtime_error("initialization complete not received");
}

bool CanonRfPzaClient::pollValue(CanonRfPzaProtocol& protocol, std::uint8_t subcommand,
                                 std::optional<std::uint16_t>& value, const char* failureLine) {
    try {
        // The value is assigned only if the request returns. A failure is caught here so that one
        // unanswered request does not end the session.
        value = protocol.requestData16(subcommand, _timings.requestTimeout);
        return true;
    } catch (const std::exception&) {
        std::cout << failureLine << std::endl;
        return false;
    }
}

void CanonRfPzaClient::pollingLoop(CanonRfPzaProtocol& protocol) {
    while (_started) {
        const auto path = currentDevicePath();
        if (!path || !Common::isTtyPathValid(*path)) {
            _sessionAlive = false;
            return;
        }
        // Starting from the held record carries over values that go unanswered in this cycle. The
        // copy is published whole, so readers see no half-finished cycle; only the worker changes
        // the record, so nothing is lost in between.
        LensData data = getLensData();
        data.devicePresent = true;
        data.initialized = true;
        data.connected = false;
        data.portOpen = _transport.isOpen();
        data.devicePath = _transport.path();
        data.updatedAt = Clock::now();
        data.lastError.clear();

        int successes = 0;
        // Requested in each cycle until a name arrives, then kept in the record, across
        // reconnections too.
        if (data.lensName.empty()) {
            try {
                data.lensName = protocol.requestLensName(_timings.lensNameTimeout);
                ++successes;
            } catch (const std::exception&) {
                std::cout << "Get lens info failed" << std::endl;
            }
        }
        successes += pollValue(protocol, zoomSubcommand, data.zoomFollow, "zoomFollow failed ");
        successes += pollValue(protocol, focusSubcommand, data.focusFollow, "focusFollow failed ");
        successes += pollValue(protocol, irisSubcommand, data.irisFollowRaw, "irisFollowRaw failed ");

        data.connected = true;
        // One answer is enough: if zoom and iris fail but focus answers, successes is 1 and the
        // exchange time is renewed. With none the flag drops, yet polling goes on and a later
        // answer sets it again.
        if (successes > 0) {
            markSessionAlive();
        } else {
            _sessionAlive = false;
        }
        publish(data);
        pause(_timings.pollPause);
    }
}

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza

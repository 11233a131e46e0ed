/*
 * Drives one HID device from a single thread that alternates a short timed read with a write when
 * one is due. The setters only record changes in _pending under the mutex; the I/O thread merges
 * them with the last input report and sends the result. The getters copy the last decoded state
 * under the same mutex and so never wait for the device. start() opens the device and clears old
 * state before it launches the thread, and stop() joins the thread before it closes the handle,
 * which the thread uses without a lock.
 */
#include "encoders/LoledIndiemark.h"

#include <utility>

#include "encoders/EncoderLog.h"

namespace Kestrovanix::LensEncoderWrapper::Indiemark {

using Common::logTo;
using std::chrono::steady_clock;

namespace {

constexpr std::size_t inputReportSize = 4;
// Bounds the wait for a silent device, so that a due write and the check of _running still get
// their turn.
constexpr int readTimeoutMs = 2;
constexpr auto idlePause = std::chrono::milliseconds(1);
constexpr auto writeSpacing = std::chrono::milliseconds(10);
constexpr std::uint8_t maxNibble = 15;
constexpr std::uint8_t unchanged = 0xFF;
constexpr std::uint8_t ledFlashingBit = 0x80;
constexpr std::uint8_t zeroBitBit = 0x40;
constexpr std::uint8_t blackoutBit = 0x20;

void applyFlag(std::uint8_t& flags, std::uint8_t bit, std::optional<bool> value) {
    // An empty value leaves the bit as it is. With flags 0xA0 and bit 0x20, false gives 0x80 and
    // true keeps 0xA0.
    if (value) flags = *value ? (flags | bit) : (flags & ~bit);
}

// hidapi's error text, each wide character cut to its low byte.
std::string errorText(const wchar_t* text) {
    if (text == nullptr) return "unknown error";
    std::string out;
    for (; *text != 0; ++text) out.push_back(static_cast<char>(*text & 0xFF));
    return out;
}

}  // namespace

LoledIndiemark::LoledIndiemark(const Common::IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger> logger, HidOps ops)
    : _logger(std::move(logger)), _ops(std::move(ops)), _info(info) {}

LoledIndiemark::LoledIndiemark(LoledIndiemark&& other) {
    // The worker must be joined before the lock is taken: its loop locks the same mutex, so
    // joining while holding it could deadlock.
    other.endWorker();
    std::lock_guard lock(other._mutex);
    takeFrom(other);
}

LoledIndiemark& LoledIndiemark::operator=(LoledIndiemark&& other) {
    if (this == &other) return *this;
    // Closes this encoder's own device first; takeFrom() overwrites the handle, which would
    // otherwise leak.
    stop();
    other.endWorker();
    // Locks both mutexes without a fixed order, so two encoders assigned to each other at once
    // cannot deadlock here.
    std::scoped_lock lock(_mutex, other._mutex);
    takeFrom(other);
    return *this;
}

LoledIndiemark::~LoledIndiemark() {
    stop();
}

// Callers hold the locks and have already ended the source's worker. That cleared its _running, so
// the target comes out stopped but owning the open handle; a later start() closes that handle and
// opens the device anew.
void LoledIndiemark::takeFrom(LoledIndiemark& other) {
    _ops = other._ops;
    _hidDevice = std::exchange(other._hidDevice, nullptr);
    _info = other._info;
    _lastState = other._lastState;
    _hasState = std::exchange(other._hasState, false);
    _pending = other._pending;
    _writeRequested = other._writeRequested;
    _running = other._running.exchange(false);
}

bool LoledIndiemark::start() {
    if (_running) return true;
    stop();  // a thread that ended by failure is joined and its device closed first
    if (_info.transportType != Common::TransportType::Hid) {
        logTo(_logger, spdlog::level::err, "LoledIndiemark::start: device transport is not HID");
        return false;
    }
    const std::string path = resolveHidPath(_info, _ops);
    if (path.empty()) {
        logTo(_logger, spdlog::level::err, "LoledIndiemark::start: failed to resolve HID path for {}",
              getDeviceIdentifier());
        return false;
    }
    _hidDevice = _ops.openPath(path.c_str());
    if (_hidDevice == nullptr) {
        logTo(_logger, spdlog::level::err, "LoledIndiemark::start: failed to open HID path: {}", path);
        return false;
    }
    {
        std::lock_guard lock(_mutex);
        // Cleared before the thread exists, so a reading or change from an earlier run is not
        // taken for one of this run.
        _hasState = false;
        _pending = {};
        _writeRequested = false;
    }
    // Set before the thread is created, because the loop would end at once if it found the flag
    // false.
    _running = true;
    _ioThread = std::thread(&LoledIndiemark::ioThreadLoop, this);
    return true;
}

void LoledIndiemark::endWorker() {
    _running = false;
    // A thread that ended by itself is still joinable and must be joined before _ioThread is
    // assigned again. When there is no thread this does nothing, so stop() may be repeated.
    if (_ioThread.joinable()) _ioThread.join();
}

void LoledIndiemark::stop() {
    endWorker();
    // The exchange leaves a null handle behind, so a second stop() does not close the device
    // twice.
    if (_hidDevice != nullptr) _ops.close(std::exchange(_hidDevice, nullptr));
}

bool LoledIndiemark::isRunning() const {
    return _running;
}

std::unique_ptr<Common::IEncoderState> LoledIndiemark::getLastState() const {
    std::lock_guard lock(_mutex);
    // Neither stop() nor a failed read clears this flag, so the last reading stays available after
    // the worker has ended.
    if (!_hasState) return nullptr;
    return std::make_unique<State>(_lastState);
}

std::optional<Common::EncoderValues> LoledIndiemark::getLastValues() const {
    std::lock_guard lock(_mutex);
    if (!_hasState) return std::nullopt;
    Common::EncoderValues values;
    values.single = _lastState.position;
    return values;
}

bool LoledIndiemark::doesProvideMultipleValues() const {
    return false;
}

std::string LoledIndiemark::getDeviceIdentifier() const {
    return _info.getDeviceIdentifier();
}

std::string LoledIndiemark::resolveHidPath(const Common::IUsbDeviceInfo& info, const HidOps& ops) {
    hid_device_info* devices = ops.enumerate(info.vid, info.pid);
    std::string path;
    for (const hid_device_info* device = devices; device != nullptr && path.empty(); device = device->next) {
        if (device->path == nullptr) continue;
        // The null test comes first because comparing a std::wstring with a null pointer is
        // undefined.
        const bool serialMatches = info.serialNumber.empty() ||
                                   (device->serial_number != nullptr && info.serialNumber == device->serial_number);
        if (serialMatches) path = device->path;
    }
    // The path was copied into a std::string, so it outlives the list freed here.
    if (devices != nullptr) ops.freeEnumeration(devices);
    return path;
}

// Needs four readable bytes. For example 0x23 0xA0 0x01 0x2C gives camera 2, slot 3, LED flashing
// and blackout on, zero bit off, and position 0x012C, which is 300. The raw bytes are kept so that
// an output report can change some bits and repeat the rest.
void LoledIndiemark::parsePacket(const std::uint8_t* report, State& state) {
    state.cameraId = report[0] >> 4;
    state.encoderSlot = report[0] & 0x0F;
    state.ledFlashing = (report[1] & ledFlashingBit) != 0;
    state.zeroBit = (report[1] & zeroBitBit) != 0;
    state.blackout = (report[1] & blackoutBit) != 0;
    state.position = static_cast<std::uint16_t>(report[2] << 8 | report[3]);
    state.rawIdSlot = report[0];
    state.rawFlags = report[1];
}

// Runs the change before returning, so the callers' lambdas may capture their arguments by
// reference.
template <typename Change>
void LoledIndiemark::request(Change change) {
    std::lock_guard lock(_mutex);
    change(_pending);
    _writeRequested = true;
}

void LoledIndiemark::setCameraId(std::uint8_t cameraId) {
    if (cameraId > maxNibble) return;
    request([&](Pending& pending) { pending.cameraId = cameraId; });
}

void LoledIndiemark::setEncoderSlot(std::uint8_t encoderSlot) {
    // A larger slot would spill into the camera half of the byte when buildOutputReport() merges
    // it.
    if (encoderSlot > maxNibble) return;
    request([&](Pending& pending) { pending.encoderSlot = encoderSlot; });
}

void LoledIndiemark::setAssignment(std::uint8_t cameraId, std::uint8_t encoderSlot) {
    // One bad value drops both, and both are set under one lock, so no report carries half an
    // assignment.
    if (cameraId > maxNibble || encoderSlot > maxNibble) return;
    request([&](Pending& pending) {
        pending.cameraId = cameraId;
        pending.encoderSlot = encoderSlot;
    });
}

void LoledIndiemark::setLedFlashing(bool on) {
    request([&](Pending& pending) { pending.ledFlashing = on; });
}

void LoledIndiemark::setBlackout(bool on) {
    request([&](Pending& pending) { pending.blackout = on; });
}

void LoledIndiemark::setZeroBit(bool on) {
    request([&](Pending& pending) { pending.zeroBit = on; });
}

void LoledIndiemark::setPosition(std::uint16_t position) {
    request([&](Pending& pending) { pending.position = position; });
}

void LoledIndiemark::ioThreadLoop() {
    // Counting from the thread's start keeps the first write at least writeSpacing away from it.
    auto lastWrite = steady_clock::now();
    while (_running) {
        std::array<std::uint8_t, inputReportSize> input{};
        const int received = _ops.readTimeout(_hidDevice, input.data(), input.size(), readTimeoutMs);
        if (received < 0) {
            logTo(_logger, spdlog::level::err, "LoledIndiemark::ioThreadLoop: error reading from device: {}",
                  errorText(_ops.error(_hidDevice)));
            // Only the flag changes here; the handle stays open until stop() or the next start()
            // joins this thread and closes it.
            _running = false;
            return;
        }
        // A time-out returns 0 and falls through to the write check; a report of another length is
        // ignored, leaving the last state as it was.
        if (received == static_cast<int>(inputReportSize)) {
            std::lock_guard lock(_mutex);
            parsePacket(input.data(), _lastState);
            _hasState = true;
        }
        const auto now = steady_clock::now();
        const auto report = takeDueReport(now, lastWrite);
        if (!report) {
            std::this_thread::sleep_for(idlePause);
            continue;
        }
        if (_ops.write(_hidDevice, report->data(), report->size()) < 0) {
            logTo(_logger, spdlog::level::err, "LoledIndiemark::ioThreadLoop: error writing to device: {}",
                  errorText(_ops.error(_hidDevice)));
            _running = false;
            return;
        }
        // This is the time taken before the write, so the spacing runs from the start of one write
        // to the next.
        lastWrite = now;
    }
}

std::optional<LoledIndiemark::OutputReport> LoledIndiemark::takeDueReport(steady_clock::time_point now,
                                                                          steady_clock::time_point lastWrite) {
    std::lock_guard lock(_mutex);
    // A request made before the first input report stays set and waits, because the output report
    // borrows its unrequested parts from that input.
    if (!_writeRequested || !_hasState || now - lastWrite < writeSpacing) return std::nullopt;
    // Taken now rather than after the write: a change made while this report is on its way asks
    // for one more report instead of being dropped.
    _writeRequested = false;
    return buildOutputReport(_pending, _lastState);
}

LoledIndiemark::OutputReport LoledIndiemark::buildOutputReport(const Pending& pending, const State& last) {
    // Byte 0 is the report number. The id and flag bytes stay at 0xFF unless a change touches
    // them, while the position is always filled in.
    OutputReport report{0, unchanged, unchanged, 0, 0};
    if (pending.cameraId || pending.encoderSlot) {
        std::uint8_t idSlot = last.rawIdSlot;
        // Replaces one half and keeps the other: a last byte of 0x23 with a pending camera 5 gives
        // 0x03 | 0x50, which is 0x53.
        if (pending.cameraId) idSlot = static_cast<std::uint8_t>((idSlot & 0x0F) | (*pending.cameraId << 4));
        if (pending.encoderSlot) idSlot = static_cast<std::uint8_t>((idSlot & 0xF0) | *pending.encoderSlot);
        report[1] = idSlot;
    }
    if (pending.ledFlashing || pending.zeroBit || pending.blackout) {
        // Starting from the last flags received keeps the bits that no pending change names.
        std::uint8_t flags = last.rawFlags;
        applyFlag(flags, ledFlashingBit, pending.ledFlashing);
        applyFlag(flags, zeroBitBit, pending.zeroBit);
        applyFlag(flags, blackoutBit, pending.blackout);
        report[2] = flags;
    }
    // When no position was asked for, the last one received is sent back.
    const std::uint16_t position = pending.position.value_or(last.position);
    report[3] = static_cast<std::uint8_t>(position >> 8);
    report[4] = static_cast<std::uint8_t>(position & 0xFF);
    return report;
}

}  // namespace Kestrovanix::LensEncoderWrapper::Indiemark

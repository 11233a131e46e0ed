/*
 * Reads a serial port on a thread of its own and keeps the last number received. readByte() hands
 * single bytes to threadMain(), which gathers them into lines; handleLine() parses each line and
 * stores its value under the mutex, where the getters copy it. start() opens the port before it
 * launches the thread, and stop() joins the thread before it closes the port, because the thread
 * uses _fd without a lock.
 */
#include "encoders/LoledProMarkEncoder.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "encoders/EncoderLog.h"
#include "encoders/ProMarkEncoderState.h"
#include "encoders/RawSerial.h"

namespace Kestrovanix::LensEncoderWrapper::LoledProMark {

using Common::logTo;

namespace {

// Also bounds how long stop() waits for an idle reader, which sees the cleared _running only after
// the poll returns.
constexpr int pollPeriodMs = 20;
// A line of exactly 64 characters is still parsed; one more byte makes it overlong.
constexpr std::size_t maxLineLength = 64;

std::string describeErrno(int error) {
    return std::generic_category().message(error);
}

// A line's value: an optional minus sign and one or more decimal digits, nothing else, within
// the signed 32-bit range.
std::optional<std::int32_t> parseValue(const std::string& line) {
    std::int32_t value = 0;
    const char* end = line.data() + line.size();
    const auto [stop, error] = std::from_chars(line.data(), end, value);
    // "-42" passes. "42x" stops before the end, "+42" has no accepted sign, and "2147483648" is
    // out of range, so all three give no value.
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

LoledProMarkEncoder::LoledProMarkEncoder(const Common::IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger> logger)
    : _logger(std::move(logger)), _info(info) {}

LoledProMarkEncoder::~LoledProMarkEncoder() {
    stop();
}

bool LoledProMarkEncoder::start() {
    if (_running) {
        logTo(_logger, spdlog::level::warn, "LoledProMarkEncoder::Start: start called while already running");
        return true;
    }
    stop();  // a thread that ended by itself is joined and its port closed first
    if (_info.ttyPath.empty()) {
        logTo(_logger, spdlog::level::err, "LoledProMarkEncoder::Start: ttyPath is empty");
        return false;
    }
    if (!openSerial()) return false;
    {
        std::lock_guard lock(_mutex);
        // Cleared before the new thread starts, so the getters report nothing until this run has
        // parsed a line.
        _hasValue = false;
        _value = 0;
    }
    // Must be set before the thread is created, or its loop could end at once.
    _running = true;
    _readerThread = std::thread(&LoledProMarkEncoder::threadMain, this);
    return true;
}

void LoledProMarkEncoder::stop() {
    _running = false;
    if (_readerThread.joinable()) _readerThread.join();
    closeSerial();
}

bool LoledProMarkEncoder::isRunning() const {
    return _running;
}

std::unique_ptr<Common::IEncoderState> LoledProMarkEncoder::getLastState() const {
    std::lock_guard lock(_mutex);
    if (!_hasValue) return nullptr;
    return std::make_unique<ProMarkEncoderState>(_value);
}

std::optional<Common::EncoderValues> LoledProMarkEncoder::getLastValues() const {
    std::lock_guard lock(_mutex);
    if (!_hasValue) return std::nullopt;
    Common::EncoderValues values;
    values.single = _value;
    return values;
}

bool LoledProMarkEncoder::doesProvideMultipleValues() const {
    return false;
}

std::string LoledProMarkEncoder::getDeviceIdentifier() const {
    return _info.getDeviceIdentifier();
}

bool LoledProMarkEncoder::openSerial() {
    // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK keeps
    // the open from waiting for a carrier and a read from blocking when no byte is there after
    // all.
    const int fd = ::open(_info.ttyPath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        logTo(_logger, spdlog::level::err, "LoledProMarkEncoder: failed to open serial port {}: {}", _info.ttyPath,
              describeErrno(errno));
        return false;
    }
    termios attributes{};
    if (tcgetattr(fd, &attributes) != 0) {
        logTo(_logger, spdlog::level::err, "LoledProMarkEncoder: tcgetattr failed: {}", describeErrno(errno));
        ::close(fd);
        return false;
    }
    makeRaw115200(attributes);
    if (tcsetattr(fd, TCSANOW, &attributes) != 0) {
        logTo(_logger, spdlog::level::err, "LoledProMarkEncoder: tcsetattr failed: {}", describeErrno(errno));
        ::close(fd);
        return false;
    }
    // Discards input that arrived before the new settings applied and may have been received at
    // another speed.
    tcflush(fd, TCIFLUSH);
    // Stored only once the port is fully set up; the failure paths above close the local
    // descriptor themselves.
    _fd = fd;
    return true;
}

void LoledProMarkEncoder::closeSerial() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

bool LoledProMarkEncoder::readByte(char& c) {
    if (_fd < 0) return false;
    pollfd descriptor{_fd, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, pollPeriodMs);
    if (ready < 0) {
        // Saved first, since later calls such as logging may change errno.
        const int error = errno;
        if (error != EINTR && _running) {
            logTo(_logger, spdlog::level::err, "LoledProMarkEncoder: poll failed: {}", describeErrno(error));
        }
        return false;
    }
    // Checked before POLLIN, so a hang-up ends the reader even if bytes are still waiting.
    if ((descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        logTo(_logger, spdlog::level::warn, "LoledProMarkEncoder: device disconnected (poll)");
        _running = false;
        return false;
    }
    if (ready == 0 || (descriptor.revents & POLLIN) == 0) return false;

    const ssize_t received = ::read(_fd, &c, 1);
    if (received == 1) return true;
    // After POLLIN, a read of zero bytes means end of file, not a quiet line.
    if (received == 0) {
        logTo(_logger, spdlog::level::warn, "LoledProMarkEncoder: device disconnected (EOF)");
        _running = false;
        return false;
    }
    const int error = errno;
    // Neither is a failure: no byte was there, or a signal interrupted the read, so the loop
    // simply tries again.
    if (error == EAGAIN || error == EINTR) return false;
    logTo(_logger, spdlog::level::err, "LoledProMarkEncoder: read error: {}", describeErrno(error));
    _running = false;
    return false;
}

void LoledProMarkEncoder::handleLine(const std::string& line) {
    // A bare line end carries no value and is skipped without a log entry.
    if (line.empty()) return;
    const auto value = parseValue(line);
    if (!value) {
        logTo(_logger, spdlog::level::err, "LoledProMarkEncoder: invalid line: {}", line);
        // The previous value stays in place, so one garbled line does not take the reading away.
        return;
    }
    std::lock_guard lock(_mutex);
    _hasValue = true;
    _value = *value;
}

void LoledProMarkEncoder::threadMain() {
    std::string line;
    line.reserve(maxLineLength);
    while (_running) {
        char c = 0;
        // False covers a time-out as well as a lost device; the loop condition tells them apart.
        // The partly gathered line is kept, so a number may arrive across several polls.
        if (!readByte(c)) continue;
        if (c == '\n') {
            handleLine(line);
            line.clear();
        } else if (c == '\r') {
            continue;
        } else if (line.size() < maxLineLength) {
            line.push_back(c);
        } else {
            // An overlong line is dropped with the byte that overflowed it; what follows starts anew.
            line.clear();
        }
    }
}

}  // namespace Kestrovanix::LensEncoderWrapper::LoledProMark

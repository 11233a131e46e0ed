/*
 * Treats a tty as a stream of frames, writing whole buffers and reading up to the end byte. The
 * descriptor lives in the atomic _fd, which openPort fills before it configures the port and
 * closePort swaps for -1. A failed system call leaves as std::system_error, which derives from the
 * std::runtime_error of a timeout, so a caller that tells them apart must catch std::system_error
 * first.
 */
#include "encoders/SerialTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "encoders/RawSerial.h"

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

namespace {

constexpr std::uint8_t serialFrameEnd = 0xBF;

// Must directly follow the failed call, since another library call in between could overwrite
// errno.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void configureRaw(int fd) {
    termios attributes{};
    if (tcgetattr(fd, &attributes) != 0) throwErrno("tcgetattr");
    makeRaw115200(attributes);
    if (tcsetattr(fd, TCSANOW, &attributes) != 0) throwErrno("tcsetattr");
    tcflush(fd, TCIOFLUSH);
}

}  // namespace

SerialTransport::~SerialTransport() {
    closePort();
}

void SerialTransport::openPort(const std::string& path) {
    closePort();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC);
    if (fd < 0) throwErrno("open");
    // Stored before the configuration, which can throw, so that closePort or the destructor still
    // finds the descriptor. _path then stays empty.
    _fd = fd;
    configureRaw(fd);
    _path = path;
}

void SerialTransport::closePort() {
    // The exchange hands the descriptor to one caller, so a second close does nothing.
    const int fd = _fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    _path.clear();
}

bool SerialTransport::isOpen() const {
    return _fd >= 0;
}

void SerialTransport::writeAll(const std::uint8_t* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(_fd, data + done, size - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        done += static_cast<std::size_t>(written);
    }
    tcdrain(_fd);
}

std::vector<std::uint8_t> SerialTransport::readFrame(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> frame;
    frame.reserve(64);
    const auto deadline = Clock::now() + timeout;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        pollfd input{_fd, POLLIN, 0};
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int ready = ::poll(&input, 1, static_cast<int>(remaining.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throwErrno("poll");
        }
        if (ready == 0) break;
        std::uint8_t byte = 0;
        // Taking single bytes leaves whatever follows 0xBF in the tty's queue for the next call.
        const ssize_t got = ::read(_fd, &byte, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno("read");
        }
        if (got == 0) continue;
        frame.push_back(byte);
        if (byte == serialFrameEnd) return frame;
    }
    throw std::runtime_error("read timeout");
}

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza

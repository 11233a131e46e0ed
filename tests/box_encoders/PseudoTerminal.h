#pragma once
// A pseudo-terminal: the code under test opens the slave's path as its serial port, the test
// plays the device on the master.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace Kestrovanix::LensEncoderWrapper::Testing {

class PseudoTerminal {
public:
    PseudoTerminal() : _master(posix_openpt(O_RDWR | O_NOCTTY)) {
        std::array<char, 128> name{};
        if (_master < 0 || grantpt(_master) != 0 || unlockpt(_master) != 0 ||
            ptsname_r(_master, name.data(), name.size()) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        _slavePath = name.data();
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal() { closeMaster(); }

    const std::string& slavePath() const { return _slavePath; }

    // What the device sends.
    void write(const std::string& bytes) const {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t written = ::write(_master, bytes.data() + done, bytes.size() - done);
            if (written < 0 && errno != EINTR) throw std::runtime_error("pseudo-terminal write failed");
            if (written > 0) done += static_cast<std::size_t>(written);
        }
    }
    // What the code under test sent: the bytes that arrive within the time, at least one when any
    // arrives; empty on a time-out and once the master is closed.
    std::string read(std::chrono::milliseconds timeout) const {
        pollfd input{_master, POLLIN, 0};
        if (_master < 0 || ::poll(&input, 1, static_cast<int>(timeout.count())) <= 0) return {};
        std::array<char, 256> buffer{};
        const ssize_t got = ::read(_master, buffer.data(), buffer.size());
        return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
    }
    // The bytes the device sent that the slave side holds unread.
    std::size_t waiting() const {
        const int slave = ::open(_slavePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (slave < 0) throw std::runtime_error("pseudo-terminal slave cannot be opened");
        int count = 0;
        const int status = ::ioctl(slave, FIONREAD, &count);
        ::close(slave);
        if (status != 0) throw std::runtime_error("pseudo-terminal input cannot be counted");
        return static_cast<std::size_t>(count);
    }
    // The device goes away: the slave side hangs up.
    void closeMaster() {
        if (_master >= 0) ::close(_master);
        _master = -1;
    }

private:
    int _master;
    std::string _slavePath;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Testing

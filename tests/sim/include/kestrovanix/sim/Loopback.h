#pragma once
// Plain POSIX socket helpers restricted to 127.0.0.0/8.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace Kestrovanix::Sim {

// "127.0.0.N" and a port; throws std::invalid_argument for any other address.
sockaddr_in loopbackAddress(const std::string& address, uint16_t port);
std::string addressText(const sockaddr_in& address);

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Throws std::system_error naming what failed, with errno.
[[noreturn]] void throwErrno(const std::string& what);

}  // namespace Kestrovanix::Sim

#pragma once
// A file descriptor closed with its owner, and the error text of a failed system call.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace KxTest::NetnsDetail {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(Descriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(_fd, other._fd);
        return *this;
    }

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Hands the descriptor to the caller, who closes it.
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd = -1;
};

// "what: strerror(errno)", for a call that has just failed.
inline std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

inline std::system_error systemError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace KxTest::NetnsDetail

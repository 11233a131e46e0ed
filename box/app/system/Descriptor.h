#pragma once

#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : _fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(std::exchange(other._fd, -1));
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const { return _fd; }
    // Hands the descriptor to the caller, who closes it.
    int release() { return std::exchange(_fd, -1); }
    void reset(int fd = -1) {
        if (_fd >= 0) ::close(_fd);
        _fd = fd;
    }

private:
    int _fd;
};

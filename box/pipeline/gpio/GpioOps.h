#pragma once

#include <poll.h>

#include <cstddef>

// The system calls of the GPIO character device. Every call answers 0 or the errno value of its
// failure. The default table calls the kernel; tests put in one that answers the chip's requests.
class GpioOps {
public:
    virtual ~GpioOps() = default;

    virtual int open(const char* path, int flags, int& fd) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int read(int fd, void* buffer, std::size_t size, std::size_t& count) = 0;
    // ready: the number of descriptors with events.
    virtual int poll(pollfd* fds, std::size_t count, int timeoutMs, int& ready) = 0;

    // The kernel's table: stateless, shared by everyone who does not pass another one.
    static GpioOps& system();
};

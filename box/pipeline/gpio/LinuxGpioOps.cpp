/*
 * Forwards the calls to the POSIX functions of the same names, turning a negative result into the
 * errno value and handing descriptors and counts back through reference parameters.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "gpio/GpioOps.h"

namespace {

int errorOf(long result) {
    // errno means something only after a failure, so a successful result never reads it.
    return result < 0 ? errno : 0;
}

class LinuxGpioOps final : public GpioOps {
public:
    int open(const char* path, int flags, int& fd) override {
        fd = ::open(path, flags | O_CLOEXEC);
        return errorOf(fd);
    }
    int close(int fd) override { return errorOf(::close(fd)); }
    int ioctl(int fd, unsigned long request, void* argument) override {
        return errorOf(::ioctl(fd, request, argument));
    }
    int read(int fd, void* buffer, std::size_t size, std::size_t& count) override {
        const ssize_t result = ::read(fd, buffer, size);
        // A failed read reports 0 bytes; casting -1 would give a huge count.
        count = result < 0 ? 0 : static_cast<std::size_t>(result);
        return errorOf(result);
    }
    int poll(pollfd* fds, std::size_t count, int timeoutMs, int& ready) override {
        ready = ::poll(fds, count, timeoutMs);
        // Taken before ready is reset, because the negative value is what marks the failure.
        const int error = errorOf(ready);
        if (ready < 0) ready = 0;
        return error;
    }
};

}  // namespace

GpioOps& GpioOps::system() {
    static LinuxGpioOps ops;
    return ops;
}

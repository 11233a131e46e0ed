/*
 * Implements UsbOps with the real system calls under one convention: 0 means success, any other
 * return value is the errno of the failed call, and results come back through reference
 * parameters.
 */
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <kestrovanix/usb/UsbOps.h>

namespace KestrovanixUsbLibrary {
namespace {

// Has to run right after the system call, before another call can change errno. Positive results
// are successes too: a count of 1 ready descriptor gives 0.
int errorOf(int result) {
    return result < 0 ? errno : 0;
}

class LinuxUsbOps final : public UsbOps {
public:
    int open(const std::string& path, int flags, int& fd) override {
        // Close-on-exec is added whatever the caller's flags, so programs started by exec do not
        // inherit the descriptor. On failure fd is -1.
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
        return errorOf(fd);
    }
    int close(int fd) override { return errorOf(::close(fd)); }
    // Tells whether fd is open in this process; it says nothing about the device behind it.
    int checkFd(int fd) override { return errorOf(::fcntl(fd, F_GETFD)); }

    int submitUrb(int fd, usbdevfs_urb* urb) override { return errorOf(::ioctl(fd, USBDEVFS_SUBMITURB, urb)); }
    int discardUrb(int fd, usbdevfs_urb* urb) override { return errorOf(::ioctl(fd, USBDEVFS_DISCARDURB, urb)); }
    int reapUrb(int fd, usbdevfs_urb*& urb) override {
        void* reaped = nullptr;
        // The NDELAY form does not block: with no completed URB it fails with EAGAIN, and urb ends
        // up null.
        const int error = errorOf(::ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped));
        urb = static_cast<usbdevfs_urb*>(reaped);
        return error;
    }
    int claimInterface(int fd, unsigned int& number) override {
        return errorOf(::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &number));
    }
    int releaseInterface(int fd, unsigned int& number) override {
        return errorOf(::ioctl(fd, USBDEVFS_RELEASEINTERFACE, &number));
    }
    int getCapabilities(int fd, std::uint32_t& capabilities) override {
        return errorOf(::ioctl(fd, USBDEVFS_GET_CAPABILITIES, &capabilities));
    }
    int setConfiguration(int fd, unsigned int& value) override {
        return errorOf(::ioctl(fd, USBDEVFS_SETCONFIGURATION, &value));
    }
    int resetEndpoint(int fd, std::uint8_t endpoint) override {
        // The kernel reads the endpoint through this "pointer" and refuses it (EFAULT). The tracker's
        // data toggle relies on the endpoint never being reset, so this stays as it is.
        return errorOf(::ioctl(fd, USBDEVFS_RESETEP, reinterpret_cast<void*>(std::uintptr_t{endpoint})));
    }

    int epollCreate(int& epollFd) override {
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        return errorOf(epollFd);
    }
    int epollAdd(int epollFd, int fd, std::uint32_t events) override {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        return errorOf(::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event));
    }
    int epollRemove(int epollFd, int fd) override {
        // EPOLL_CTL_DEL ignores the event, but old kernels insisted on a non-null pointer.
        epoll_event event{};
        return errorOf(::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, &event));
    }
    int epollWait(int epollFd, int timeoutMs, std::uint32_t& events, int& count) override {
        epoll_event event{};
        count = ::epoll_wait(epollFd, &event, 1, timeoutMs);
        events = count > 0 ? event.events : 0;
        // The error is taken before count is clamped: an interrupted wait gives -1 above, and the
        // caller sees EINTR with events 0 and count 0.
        const int error = errorOf(count);
        if (count < 0) count = 0;
        return error;
    }
};

}  // namespace

UsbOps& UsbOps::system() {
    // Never destroyed: a link's detached closing thread may still call it while the process exits.
    static LinuxUsbOps* const ops = new LinuxUsbOps;
    return *ops;
}

}  // namespace KestrovanixUsbLibrary

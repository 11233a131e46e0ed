#pragma once

#include <cstdint>
#include <string>

// The kernel's URB record (<linux/usbdevice_fs.h>); only this library's sources see its fields.
struct usbdevfs_urb;

namespace KestrovanixUsbLibrary {

// The system calls of device access and of the hotplug listener's wait. Every call answers
// 0 or the errno value of its failure. The default table calls the kernel; tests put in one
// that records URBs and completes or fails them on command.
class UsbOps {
public:
    virtual ~UsbOps() = default;

    virtual int open(const std::string& path, int flags, int& fd) = 0;
    virtual int close(int fd) = 0;
    // fcntl(F_GETFD): EBADF for a descriptor that is not open.
    virtual int checkFd(int fd) = 0;

    virtual int submitUrb(int fd, usbdevfs_urb* urb) = 0;
    virtual int discardUrb(int fd, usbdevfs_urb* urb) = 0;
    // Never blocks: EAGAIN when no URB has completed.
    virtual int reapUrb(int fd, usbdevfs_urb*& urb) = 0;
    virtual int claimInterface(int fd, unsigned int& number) = 0;
    virtual int releaseInterface(int fd, unsigned int& number) = 0;
    virtual int getCapabilities(int fd, std::uint32_t& capabilities) = 0;
    // USBDEVFS_SETCONFIGURATION; the kernel refuses it (EBUSY) while any interface is claimed.
    virtual int setConfiguration(int fd, unsigned int& value) = 0;
    // Passes the address itself where the request expects a pointer; see UsbDevice::resetEndpoint.
    virtual int resetEndpoint(int fd, std::uint8_t endpoint) = 0;

    virtual int epollCreate(int& epollFd) = 0;
    virtual int epollAdd(int epollFd, int fd, std::uint32_t events) = 0;
    virtual int epollRemove(int epollFd, int fd) = 0;
    // Waits for at most one event; count is 0 on time-out.
    virtual int epollWait(int epollFd, int timeoutMs, std::uint32_t& events, int& count) = 0;

    // The kernel's table: stateless, shared by everyone who does not pass another one.
    static UsbOps& system();
};

}  // namespace KestrovanixUsbLibrary

#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace KestrovanixUsbLibrary::NetlinkFields {

// The kernel's uevent socket: datagrams of "action@devpath" followed by KEY=VALUE texts.
class NetlinkHelper {
public:
    static constexpr const char* kSysfsDevices = "/sys/bus/usb/devices/";

    // A non-blocking socket bound to the uevent group, with sender credentials on every message.
    static int initializeNetlink();
    static void setFdCloexec(int fd, int socketType);
    // One datagram; true and its first text when the kernel itself sent it to the uevent group.
    static bool readNetlinkMessage(int fd, std::string& text);
    // The checks of readNetlinkMessage on a received header: not cut, sent by the kernel (pid 0)
    // to group 1, with complete credentials of user 0.
    static bool isKernelMessage(const msghdr& header, ssize_t received);
    // True for events on a USB device folder; path is its device path.
    static bool findDevice(const std::string& message, bool& removal, std::string& path,
                           const std::string& sysfsDevices = kSysfsDevices);
    static bool findDevice(const std::string& message, std::string& path);
};

}  // namespace KestrovanixUsbLibrary::NetlinkFields

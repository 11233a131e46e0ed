/*
 * Receives kernel uevents and picks out those that name a USB device. initializeNetlink() returns
 * a bound socket that the caller owns and must close. readNetlinkMessage() takes one datagram from
 * it and drops it unless isKernelMessage() finds a kernel sender with root credentials;
 * findDevice() then turns the text into a sysfs path.
 */
#include <kestrovanix/usb/NetlinkHelper.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <kestrovanix/usb/LinuxUsbDeviceHelper.h>
#include <kestrovanix/usb/UsbError.h>

namespace KestrovanixUsbLibrary::NetlinkFields {
namespace {

// A longer datagram is cut and flagged MSG_TRUNC, so isKernelMessage() rejects it whole.
constexpr std::size_t kDataSize = 2048;
// Room for one credentials record: on 64-bit Linux a 16-byte header and a 12-byte ucred make 28
// bytes, padded to 32.
constexpr std::size_t kControlSize = 32;

[[noreturn]] void closeAndThrow(int fd, const char* what) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throwUsbError("initializeNetlink", std::string(what) + systemErrorText(error));
}

}  // namespace

int NetlinkHelper::initializeNetlink() {
    int socketType = SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC;
    int fd = ::socket(AF_NETLINK, socketType, NETLINK_KOBJECT_UEVENT);
    // EINVAL can mean that the kernel does not accept flag bits in the socket type: a plain socket
    // is tried, and setFdCloexec() then adds O_NONBLOCK to it.
    if (fd < 0 && errno == EINVAL) {
        socketType = SOCK_RAW;
        fd = ::socket(AF_NETLINK, socketType, NETLINK_KOBJECT_UEVENT);
    }
    if (fd < 0) throwUsbError("initializeNetlink", "Failed to create netlink socket: " + systemErrorText(errno));
    setFdCloexec(fd, socketType);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;
    // A bit mask: 1 joins the group on which the kernel sends uevents. The nl_pid of 0 lets the
    // kernel choose this socket's address.
    address.nl_groups = 1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closeAndThrow(fd, "Failed to bind netlink socket: ");
    }
    const int on = 1;
    // Without this option no credentials arrive, and isKernelMessage() would reject every message.
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        closeAndThrow(fd, "Failed to set socket option SO_PASSCRED: ");
    }
    return fd;
}

void NetlinkHelper::setFdCloexec(int fd, int socketType) {
    if ((socketType & SOCK_NONBLOCK) != 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
}

bool NetlinkHelper::readNetlinkMessage(int fd, std::string& text) {
    char data[kDataSize];
    alignas(cmsghdr) char control[kControlSize];
    sockaddr_nl sender{};
    iovec vector{data, sizeof data};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd, &header, 0);
    if (!isKernelMessage(header, received)) return false;
    // A uevent is a run of NUL-terminated strings; only the first, such as
    // "add@/devices/pci0000:00/usb1/1-2", is kept.
    text.assign(data, strnlen(data, static_cast<std::size_t>(received)));
    return true;
}

bool NetlinkHelper::isKernelMessage(const msghdr& header, ssize_t received) {
    if (received < 0 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return false;
    if (header.msg_name == nullptr || header.msg_namelen < sizeof(sockaddr_nl)) return false;
    const auto* sender = static_cast<const sockaddr_nl*>(header.msg_name);
    if (sender->nl_groups != 1 || sender->nl_pid != 0) return false;
    // The credentials are read whole: the control data must hold all of them.
    if (header.msg_control == nullptr || header.msg_controllen < CMSG_LEN(sizeof(ucred))) return false;
    const cmsghdr* message = CMSG_FIRSTHDR(&header);
    if (message == nullptr || message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_CREDENTIALS ||
        message->cmsg_len < CMSG_LEN(sizeof(ucred))) {
        return false;
    }
    ucred credentials{};
    std::memcpy(&credentials, CMSG_DATA(message), sizeof credentials);
    return credentials.uid == 0;
}

bool NetlinkHelper::findDevice(const std::string& message, bool& removal, std::string& path,
                               const std::string& sysfsDevices) {
    removal = false;
    path.clear();
    // For "remove@/devices/pci0000:00/usb1/1-2" the name is "1-2". If it is accepted, the path is
    // sysfsDevices followed by "1-2/", so sysfsDevices must end with a slash, and the leading 'r'
    // marks a removal.
    const std::size_t slash = message.rfind('/');
    const std::string name = slash == std::string::npos ? message : message.substr(slash + 1);
    if (!LinuxUsbDeviceHelper::checkDeviceName(name)) return false;
    path = sysfsDevices + name + "/";
    removal = !message.empty() && message[0] == 'r';
    return true;
}

bool NetlinkHelper::findDevice(const std::string& message, std::string& path) {
    bool removal = false;
    return findDevice(message, removal, path);
}

}  // namespace KestrovanixUsbLibrary::NetlinkFields

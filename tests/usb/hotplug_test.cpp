/*
 * Tests how USB hotplug events are recognised and who gets to listen for them. The first two tests
 * feed NetlinkHelper hand-made strings and message headers, and run anywhere. The others use the
 * kernel's real uevent socket and are skipped where it can't be opened: one sends a forged
 * datagram ahead of a true event, and two follow the manager's listener thread as observers come
 * and go.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <kestrovanix/usb/LinuxUsbManager.h>
#include <kestrovanix/usb/NetlinkHelper.h>

namespace KestrovanixUsbLibrary {
namespace {

using NetlinkFields::NetlinkHelper;

TEST(NetlinkFindDevice, OnlyUsbDeviceFoldersCount) {
    struct Case {
        const char* message;
        bool device;
        const char* path;
        bool removal;
    };
    // The last part of the path decides: 1-1.3 is a device, 1-1.3:1.0 is one of its interfaces,
    // and usb1 is a root hub, which does not count. Only remove is a removal, unbind is not. A
    // bare name without an action is accepted too.
    const std::vector<Case> cases = {
        {"add@/devices/platform/soc/usb1/1-1/1-1.3", true, "/sys/bus/usb/devices/1-1.3/", false},
        {"remove@/devices/platform/soc/usb1/1-1/1-1.3", true, "/sys/bus/usb/devices/1-1.3/", true},
        {"unbind@/devices/pci0000:00/0000:00:14.0/usb2/2-4", true, "/sys/bus/usb/devices/2-4/", false},
        {"add@/devices/platform/soc/usb1/1-1/1-1.3/1-1.3:1.0", false, "", false},
        {"add@/devices/platform/soc/usb1", false, "", false},
        {"change@/devices/virtual/net/lo", false, "", false},
        {"1-2", true, "/sys/bus/usb/devices/1-2/", false},
    };
    for (const Case& c : cases) {
        // Both outputs start with wrong values, so the test fails if findDevice leaves either
        // untouched when it finds no device.
        bool removal = true;
        std::string path = "stale";
        EXPECT_EQ(NetlinkHelper::findDevice(c.message, removal, path), c.device) << c.message;
        EXPECT_EQ(path, c.path) << c.message;
        EXPECT_EQ(removal, c.removal) << c.message;
    }
}

// A received header as recvmsg fills it, to be spoiled one field at a time.
struct CraftedMessage {
    CraftedMessage() {
        sender.nl_family = AF_NETLINK;
        sender.nl_groups = 1;
        // The header points into this same object, so it must be used in place: a copy would still
        // refer to the first one's sender and control buffer.
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_control = control;
        // Has to be set before CMSG_FIRSTHDR, which returns null when the control length is too
        // small for a header.
        header.msg_controllen = CMSG_SPACE(sizeof(ucred));
        cmsghdr* message = CMSG_FIRSTHDR(&header);
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_CREDENTIALS;
        message->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred credentials{1, 0, 0};
        std::memcpy(CMSG_DATA(message), &credentials, sizeof credentials);
    }
    cmsghdr* first() { return CMSG_FIRSTHDR(&header); }
    void setUid(uid_t uid) {
        ucred credentials{1, uid, 0};
        std::memcpy(CMSG_DATA(first()), &credentials, sizeof credentials);
    }

    sockaddr_nl sender{};
    msghdr header{};
    // Aligned because it is read as a cmsghdr, and sized with padding for one set of credentials.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
};

TEST(NetlinkMessage, OnlyCompleteKernelMessagesAreAccepted) {
    struct Case {
        const char* what;
        void (*spoil)(CraftedMessage&);
        ssize_t received;
        bool accepted;
    };
    // Each case after the first breaks one condition of a valid message. The kernel sends with
    // port 0, so a sender with nl_pid 4242 is a user process. On 64-bit systems 16 bytes is just
    // the cmsghdr, which leaves no room for credentials.
    const std::vector<Case> cases = {
        {"kernel message", [](CraftedMessage&) {}, 40, true},
        {"receive failed", [](CraftedMessage&) {}, -1, false},
        {"cut", [](CraftedMessage& m) { m.header.msg_flags = MSG_TRUNC; }, 40, false},
        {"user-space sender", [](CraftedMessage& m) { m.sender.nl_pid = 4242; }, 40, false},
        {"other group", [](CraftedMessage& m) { m.sender.nl_groups = 2; }, 40, false},
        {"short address", [](CraftedMessage& m) { m.header.msg_namelen = 4; }, 40, false},
        {"16 bytes of control data", [](CraftedMessage& m) { m.header.msg_controllen = 16; }, 40, false},
        {"short credentials", [](CraftedMessage& m) { m.first()->cmsg_len = 16; }, 40, false},
        {"not credentials", [](CraftedMessage& m) { m.first()->cmsg_type = SCM_RIGHTS; }, 40, false},
        {"other user", [](CraftedMessage& m) { m.setUid(1000); }, 40, false},
    };
    for (const Case& c : cases) {
        CraftedMessage message;
        c.spoil(message);
        EXPECT_EQ(NetlinkHelper::isKernelMessage(message.header, c.received), c.accepted) << c.what;
    }
}

// Each thread of the process has a folder in /proc/self/task; the entries starting with a dot are
// not threads.
std::size_t threadCount() {
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// The real uevent socket needs root (CI and the lab run as root).
bool canListen() {
    if (geteuid() != 0) return false;
    // Root alone may not be enough, for instance in a restricted container, so the socket is tried
    // as well.
    const int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool readable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error, so both count as not readable.
    return poll(&entry, 1, timeoutMs) == 1;
}

TEST(NetlinkListener, TakesKernelUeventsAndDropsUserSpaceDatagrams) {
    if (!canListen()) GTEST_SKIP() << "needs root and NETLINK_KOBJECT_UEVENT";
    // Opened before anything is sent, since a netlink socket receives only what is sent after it
    // joined the group.
    const int fd = NetlinkHelper::initializeNetlink();

    // A forged USB uevent from user space, queued before the kernel's own.
    const int forger = socket(AF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(forger, 0);
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = 1;
    const char forged[] = "add@/devices/platform/soc/usb1/1-1\0ACTION=add";
    // sizeof includes the zero byte inside the text and the one at its end; strlen would stop at
    // the first and cut off ACTION=add.
    ASSERT_EQ(sendto(forger, forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(sizeof forged));
    close(forger);
    {
        std::ofstream trigger("/sys/class/net/lo/uevent");
        trigger << "change\n";
        // The text is buffered, so the write reaches sysfs only here, and a read-only sysfs shows
        // up as a failed flush.
        if (!trigger.flush()) GTEST_SKIP() << "cannot trigger a uevent on lo";
    }

    int dropped = 0;
    std::string text;
    bool seen = false;
    // Other events of the machine may come in between and are passed over. The 5 seconds limit
    // each wait, not the whole loop.
    while (!seen && readable(fd, 5000)) {
        std::string message;
        if (!NetlinkHelper::readNetlinkMessage(fd, message)) {
            ++dropped;
            continue;
        }
        EXPECT_NE(message, "add@/devices/platform/soc/usb1/1-1");
        seen = message == "change@/devices/virtual/net/lo";
        text = message;
    }
    close(fd);
    ASSERT_TRUE(seen) << "no uevent for lo";
    // At least the forged datagram must have been dropped.
    EXPECT_GE(dropped, 1);
    std::string path;
    EXPECT_FALSE(NetlinkHelper::findDevice(text, path));  // not a USB device
}

class CountingObserver : public IUsbObserver {
public:
    void onDeviceChanged() override { ++calls; }
    std::atomic<int> calls{0};
};

TEST(UsbManagerHotplug, ListenerRunsFromFirstSubscriptionToLastUnsubscription) {
    if (!canListen()) GTEST_SKIP() << "needs root and NETLINK_KOBJECT_UEVENT";
    // Taken before the manager exists, so that a listener thread shows up as exactly one more.
    const std::size_t before = threadCount();
    LinuxUsbManager manager;
    CountingObserver first;
    CountingObserver second;
    manager.subscribe(nullptr);
    EXPECT_FALSE(manager.isListening());
    manager.subscribe(&first);
    manager.subscribe(&second);
    // The same observer again counts as a subscription of its own and needs its own unsubscribe.
    manager.subscribe(&second);
    EXPECT_TRUE(manager.isListening());
    // Three subscriptions share one listener thread.
    EXPECT_EQ(threadCount(), before + 1);
    manager.unsubscribe(&first);
    manager.unsubscribe(&second);
    EXPECT_TRUE(manager.isListening());  // second is subscribed twice
    manager.unsubscribe(&first);         // not subscribed any more: nothing
    manager.unsubscribe(&second);
    EXPECT_FALSE(manager.isListening());
    EXPECT_EQ(threadCount(), before);  // the listener thread was joined
    manager.subscribe(&first);
    // After a full stop, a new subscription has to start the listener again.
    EXPECT_EQ(threadCount(), before + 1);
}

TEST(UsbManagerHotplug, SubscribeRacingTheLastUnsubscribeKeepsAListener) {
    if (!canListen()) GTEST_SKIP() << "needs root and NETLINK_KOBJECT_UEVENT";
    LinuxUsbManager manager;
    std::atomic<bool> lost{false};
    // Each thread subscribes its own observer, so one thread's last unsubscribe can stop the
    // listener just as the other subscribes.
    auto churn = [&] {
        CountingObserver observer;
        for (int i = 0; i < 25; ++i) {
            manager.subscribe(&observer);
            // This thread's subscription is in place here, so a listener must be running whatever
            // the other thread does.
            if (!manager.isListening()) lost = true;
            manager.unsubscribe(&observer);
        }
    };
    std::thread a(churn);
    std::thread b(churn);
    a.join();
    b.join();
    EXPECT_FALSE(lost);
    EXPECT_FALSE(manager.isListening());
}

}  // namespace
}  // namespace KestrovanixUsbLibrary

/*
 * Joins the calling thread's network namespace to a new one through two tun devices, with a Relay
 * copying packets between them. The constructor checks the options, makes the box's device, the
 * new namespace and the device inside it, sets addresses and routes on both sides, and starts the
 * relay last. Where a device or the namespace is refused, it returns early with the reason in
 * _unavailable and no relay. Entered moves the calling thread alone into the flood's namespace for
 * a scope and back.
 */
#include "kestrovanix/netns/FloodLink.h"

#include "Relay.h"
#include "RouteNetlink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace KxTest {
namespace {

using namespace NetnsDetail;

// The link carries loopback addresses only: its traffic never leaves the machine, whatever is asked.
in_addr loopbackAddress(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) throw std::invalid_argument("not an address: " + text);
    const std::uint32_t host = ntohl(address.s_addr);
    if (host >> 24 != 127 || (host & 0xffffff) == 0 || (host & 0xffffff) == 0xffffff) {
        throw std::invalid_argument("not a loopback address of a host: " + text);
    }
    return address;
}

// The flood's addresses, once the options are known to be ones the link can keep.
std::vector<in_addr> floodAddresses(const FloodLink::Options& options) {
    if (options.mtu < 68 || options.mtu > 65535)
        throw std::invalid_argument("not an IPv4 MTU: " + std::to_string(options.mtu));
    // With no slots a queue would be empty and full at once, and the relay would never read a
    // packet.
    if (options.slots == 0) throw std::invalid_argument("no slot for the packets held");
    const in_addr box = loopbackAddress(options.box);
    std::vector<in_addr> addresses;
    for (const auto& run : options.flood) {
        if (run.count < 1) throw std::invalid_argument("no address from " + run.first);
        const std::uint32_t first = ntohl(loopbackAddress(run.first).s_addr);
        for (int i = 0; i < run.count; ++i) {
            in_addr address{htonl(first + static_cast<std::uint32_t>(i))};
            char text[INET_ADDRSTRLEN];
            loopbackAddress(::inet_ntop(AF_INET, &address, text, sizeof text));
            if (address.s_addr == box.s_addr) throw std::invalid_argument("the box's address in the flood's");
            addresses.push_back(address);
        }
    }
    return addresses;
}

std::string textOf(in_addr address) {
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &address, text, sizeof text);
}

Descriptor currentNetwork() {
    // A namespace belongs to a thread, so this asks for thread-self; /proc/self would give the
    // main thread's.
    Descriptor network(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!network.valid()) throw systemError("the calling thread's network namespace");
    return network;
}

// A new tun device in the calling thread's network namespace, named after pattern (name takes the
// name it got); invalid, with why, where there is none to be had.
Descriptor openTun(const char* pattern, std::string& name, std::string& why) {
    // Non-blocking because the relay reads a device until a read fails; a blocking read would hold
    // up the other direction too.
    Descriptor device(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!device.valid()) {
        why = failed("no tun device: open /dev/net/tun");
        return {};
    }
    ifreq request{};
    // IFF_NO_PI leaves out the header tun puts before a packet, so a read yields the bare IP
    // packet and one of full MTU fits its slot.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The pattern's own %d must reach the kernel, which puts the first free number there: kxbox%d
    // becomes kxbox0 if none exists.
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", pattern);
    if (::ioctl(device.get(), TUNSETIFF, &request) != 0) {
        why = failed("no tun device in this network namespace: TUNSETIFF on /dev/net/tun");
        return {};
    }
    name = request.ifr_name;
    return device;
}

// A network namespace of the calling thread's user namespace; the thread stays where it is. Invalid,
// with why, where none may be made.
Descriptor newNetwork(std::string& why) {
    const Descriptor current = currentNetwork();
    if (::unshare(CLONE_NEWNET) != 0) {
        why = failed("no network namespace for the flood: unshare");
        return {};
    }
    // unshare has already moved this thread, so its current namespace is the new one. The open
    // descriptor keeps that namespace alive after the thread goes back.
    Descriptor made = currentNetwork();
    if (::setns(current.get(), CLONE_NEWNET) != 0) {
        std::perror("back from the flood's new network namespace");
        // Going on would leave the thread in the wrong namespace, with later sockets opened there
        // unnoticed.
        std::abort();
    }
    return made;
}

}  // namespace

FloodLink::FloodLink(const Options& options) : _options(options) {
    const std::vector<in_addr> flood = floodAddresses(options);
    for (const in_addr address : flood) _addresses.push_back(textOf(address));

    std::string boxName;
    Descriptor boxDevice = openTun("kxbox%d", boxName, _unavailable);
    if (!boxDevice.valid()) return;
    RouteNetlink boxRoutes;
    Descriptor floodNetwork = newNetwork(_unavailable);
    if (!floodNetwork.valid()) return;
    std::string floodName;
    Descriptor floodDevice;
    std::optional<RouteNetlink> floodRoutes;
    {
        const Entered entered(floodNetwork.get());
        floodDevice = openTun("kxflood%d", floodName, _unavailable);
        if (!floodDevice.valid()) return;
        // Made while the thread is inside, but used after it has left: a netlink socket stays with
        // the namespace it was opened in.
        floodRoutes.emplace();
    }

    // The flood's addresses on its device, and the box's reached over it.
    const int floodIndex = floodRoutes->indexOf(floodName);
    floodRoutes->bringUp(floodIndex, options.mtu);
    for (const in_addr address : flood) floodRoutes->addAddress(floodIndex, address);
    floodRoutes->addRoute(floodIndex, loopbackAddress(options.box), RT_TABLE_MAIN);
    // In the local table, more precise than the loopback's 127.0.0.0/8: those addresses are no longer
    // the box's own.
    const int boxIndex = boxRoutes.indexOf(boxName);
    boxRoutes.bringUp(boxIndex, options.mtu);
    for (const in_addr address : flood) boxRoutes.addRoute(boxIndex, address, RT_TABLE_LOCAL);

    _relay = std::make_unique<Relay>(floodDevice.get(), boxDevice.get(), options.toBox, options.fromBox, options.slots,
                                     static_cast<std::size_t>(options.mtu));
    // The relay only borrows the descriptors. The members take them over last because a throwing
    // constructor runs no destructor; until here the locals close them.
    _floodNetwork = floodNetwork.release();
    _floodDevice = floodDevice.release();
    _boxDevice = boxDevice.release();
}

FloodLink::~FloodLink() {
    // Joins the relay's thread before the descriptors close, or it could still read or write a
    // number that has since been reused.
    _relay.reset();
    // The devices go with their descriptors, and their routes with them.
    for (const int fd : {_floodDevice, _boxDevice, _floodNetwork}) {
        if (fd >= 0) ::close(fd);
    }
}

// Returns a connected socket the caller must close, or -1 on failure. connect blocks for the
// handshake, so it takes at least a round trip: 20 ms with 10 ms each way.
int FloodLink::connectFrom(const std::string& address, int port, int receiveBuffer) const {
    const sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = loopbackAddress(address), .sin_zero = {}};
    const sockaddr_in to{.sin_family = AF_INET,
                         .sin_port = htons(static_cast<std::uint16_t>(port)),
                         .sin_addr = loopbackAddress(_options.box),
                         .sin_zero = {}};
    // Only the socket's creation needs the flood's namespace; the socket stays there, so bind and
    // connect work from outside.
    Descriptor client = inFlood([] { return Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); });
    // Set before connect, since TCP settles its window scale in the handshake.
    if (receiveBuffer > 0) {
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const bool connected = client.valid() &&
                           ::bind(client.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                           ::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    return connected ? client.release() : -1;
}

// This and the three counters below need a link that came up: _relay is null after an early
// return.
std::uint64_t FloodLink::handedToBox() const {
    return _relay->handedToBox();
}

std::uint64_t FloodLink::handedToFlood() const {
    return _relay->handedToFlood();
}

std::uint64_t FloodLink::fullToBox() const {
    return _relay->fullToBox();
}

std::uint64_t FloodLink::fullToFlood() const {
    return _relay->fullToFlood();
}

FloodLink::Entered::Entered(int network) : _previous(currentNetwork().release()) {
    if (::setns(network, CLONE_NEWNET) != 0) {
        // Takes errno before close can change it. The destructor does not run after this throw, so
        // the saved namespace is closed by hand.
        const std::system_error error = systemError("entering the flood's network namespace");
        ::close(_previous);
        throw error;
    }
}

// Must run on the thread that made the object, since setns moves only its caller.
FloodLink::Entered::~Entered() {
    if (::setns(_previous, CLONE_NEWNET) != 0) {
        std::perror("back from the flood's network namespace");
        std::abort();
    }
    ::close(_previous);
}

}  // namespace KxTest

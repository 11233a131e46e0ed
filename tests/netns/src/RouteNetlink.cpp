/*
 * Builds rtnetlink requests in a fixed buffer and sends them one at a time over a netlink socket.
 * The methods that change a device fill a Request in wire order, header, fixed part, then
 * attributes, and pass it to send(), which numbers it and waits for the kernel's answer to that
 * number. Each change has therefore been accepted by the time its method returns, and a refusal
 * comes out as an exception naming the request.
 */
#include "RouteNetlink.h"

#include <linux/ip.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

namespace KxTest::NetnsDetail {

// A request being built: the netlink header, the fixed part of its kind and its attributes, nested or not.
class RouteNetlink::Request {
public:
    Request(std::uint16_t type, std::uint16_t flags) : _length(NLMSG_HDRLEN) {
        nlmsghdr head{};
        head.nlmsg_type = type;
        // NLM_F_ACK has the kernel answer a success too; without it send() would wait for an
        // answer that never comes.
        head.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        std::memcpy(_buffer, &head, sizeof head);
    }

    // Called once, before any attribute: the kernel looks for the attributes right after the
    // aligned fixed part.
    template <class Fixed>
    void fixed(const Fixed& part) {
        std::memcpy(_buffer + _length, &part, sizeof part);
        _length += NLMSG_ALIGN(sizeof part);
    }
    template <class Value>
    void attribute(unsigned short type, const Value& value) {
        // The header goes in first and its length last: a 4-byte value gives 4 + 4 = 8.
        const std::size_t at = open(type);
        std::memcpy(_buffer + _length, &value, sizeof value);
        _length += RTA_ALIGN(sizeof value);
        close(at);
    }
    // An attribute holding the ones added until close(the returned offset).
    std::size_t open(unsigned short type) {
        const rtattr head{RTA_LENGTH(0), type};
        std::memcpy(_buffer + _length, &head, sizeof head);
        const std::size_t at = _length;
        _length += RTA_LENGTH(0);
        return at;
    }
    // Counts everything added since open(), so a nest must be closed before its next sibling is
    // opened, or it would take that one in.
    void close(std::size_t at) {
        const auto length = static_cast<unsigned short>(_length - at);
        std::memcpy(_buffer + at + offsetof(rtattr, rta_len), &length, sizeof length);
    }
    // The whole message, its length and sequence number set.
    const char* finish(std::uint32_t sequence) {
        nlmsghdr head;
        std::memcpy(&head, _buffer, sizeof head);
        head.nlmsg_len = static_cast<std::uint32_t>(_length);
        head.nlmsg_seq = sequence;
        std::memcpy(_buffer, &head, sizeof head);
        return _buffer;
    }
    std::size_t length() const { return _length; }

private:
    alignas(nlmsghdr) char _buffer[512]{};
    std::size_t _length;
};

RouteNetlink::RouteNetlink() : _socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (!_socket.valid()) throw systemError("netlink socket");
}

int RouteNetlink::indexOf(const std::string& device) const {
    ifreq request{};
    // At most 15 characters are copied, so the zeroed last byte still ends the name.
    device.copy(request.ifr_name, IFNAMSIZ - 1);
    // Answered in the socket's namespace, whichever the calling thread is in.
    if (::ioctl(_socket.get(), SIOCGIFINDEX, &request) != 0) throw systemError("index of " + device);
    return request.ifr_ifindex;
}

void RouteNetlink::bringUp(int index, int mtu) {
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = index;
    // Set while the device is down: coming up, it would take an IPv6 link-local address at once.
    Request settings(RTM_NEWLINK, 0);
    // Flags and change mask are still zero here, so this request does not touch whether the device
    // is up.
    settings.fixed(link);
    settings.attribute(IFLA_MTU, static_cast<std::uint32_t>(mtu));
    const std::size_t families = settings.open(IFLA_AF_SPEC);
    // Each nest in IFLA_AF_SPEC has an address family as its type. Here conf closes at 4 + 8 = 12
    // bytes and inet at 4 + 12 = 16.
    const std::size_t inet = settings.open(AF_INET);
    const std::size_t conf = settings.open(IFLA_INET_CONF);
    settings.attribute(IPV4_DEVCONF_ROUTE_LOCALNET, std::uint32_t{1});
    settings.close(conf);
    settings.close(inet);
    const std::size_t inet6 = settings.open(AF_INET6);
    settings.attribute(IFLA_INET6_ADDR_GEN_MODE, static_cast<std::uint8_t>(IN6_ADDR_GEN_MODE_NONE));
    settings.close(inet6);
    settings.close(families);
    send(settings, "settings of device " + std::to_string(index));

    link.ifi_flags = IFF_UP;
    // The mask limits the change to IFF_UP; the other flags stay as they are.
    link.ifi_change = IFF_UP;
    Request up(RTM_NEWLINK, 0);
    up.fixed(link);
    send(up, "device " + std::to_string(index) + " up");
}

void RouteNetlink::addAddress(int index, in_addr address) {
    ifaddrmsg fixed{};
    fixed.ifa_family = AF_INET;
    fixed.ifa_prefixlen = 32;
    // Global, not the host scope of the loopback's: a socket bound to none of them takes one as its source.
    fixed.ifa_scope = RT_SCOPE_UNIVERSE;
    fixed.ifa_index = static_cast<unsigned>(index);
    // With NLM_F_EXCL an address already on the device is refused with EEXIST, which send()
    // throws.
    Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    request.fixed(fixed);
    request.attribute(IFA_LOCAL, address);
    request.attribute(IFA_ADDRESS, address);
    send(request, "address on device " + std::to_string(index));
}

void RouteNetlink::addRoute(int index, in_addr destination, unsigned char table) {
    rtmsg fixed{};
    fixed.rtm_family = AF_INET;
    fixed.rtm_dst_len = 32;
    fixed.rtm_table = table;
    fixed.rtm_protocol = RTPROT_STATIC;
    fixed.rtm_scope = RT_SCOPE_LINK;
    fixed.rtm_type = RTN_UNICAST;
    Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    request.fixed(fixed);
    request.attribute(RTA_DST, destination);
    request.attribute(RTA_OIF, static_cast<std::uint32_t>(index));
    send(request, "route over device " + std::to_string(index));
}

void RouteNetlink::send(Request& request, const std::string& what) {
    const std::uint32_t sequence = ++_sequence;
    sockaddr_nl kernel{};
    // nl_pid stays 0, which is the kernel's own address.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(_socket.get(), request.finish(sequence), request.length(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        throw systemError(what);
    }
    alignas(nlmsghdr) char answer[4096];
    for (;;) {
        // With MSG_TRUNC the result is the datagram's full length even when it exceeds the buffer,
        // which is how the check below notices a cut answer.
        const ssize_t got = ::recv(_socket.get(), answer, sizeof answer, MSG_TRUNC);
        if (got < 0) throw systemError(what + ": its answer");
        if (static_cast<std::size_t>(got) > sizeof answer) throw std::runtime_error(what + ": answer truncated");
        auto remaining = static_cast<int>(got);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            // Anything else is passed over; if the datagram holds no match, the outer loop
            // receives another.
            if (message->nlmsg_seq != sequence || message->nlmsg_type != NLMSG_ERROR) continue;
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) throw std::runtime_error(what + ": short answer");
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            // An acknowledgement is an NLMSG_ERROR whose error is 0; a refusal carries a negated
            // errno, so -17 is thrown as 17, EEXIST.
            if (error->error == 0) return;
            throw std::system_error(-error->error, std::generic_category(), what);
        }
    }
}

}  // namespace KxTest::NetnsDetail

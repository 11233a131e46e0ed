#pragma once
// A flood of clients behind a link with a set one-way delay, without a delay queueing discipline (the
// kernels the tests run on may have none). The flood has a network namespace of its own, made in the
// user namespace of the box's; a tun device in each namespace joins them, and a relay thread carries the
// IP packets between the two devices, holding each direction its time. The devices' MTU is 1500
// unless asked otherwise.
//
// The flood's addresses and the box's are loopback addresses (127.0.0.0/8): in the box's network the
// flood's are routed over the link, the rest of the loopback works as before, so a row's browser may
// connect over the loopback or, from an address of the flood, over the link. In the flood's network
// the box's address is reached over the link; the flood's loopback stays down.
//
// A row:
//     KxTest::FloodLink link({.toBox = 10ms, .flood = {{"127.2.0.1", 64}}});
//     if (!link.unavailable().empty()) GTEST_SKIP() << link.unavailable();
//     auto client = link.inFlood([&] { return std::make_unique<RawConnection>(port, "127.2.0.7"); });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KxTest {

namespace NetnsDetail {
class Relay;
}

class FloodLink {
public:
    // Consecutive addresses from first.
    struct Addresses {
        std::string first;
        int count = 1;
    };
    struct Options {
        std::chrono::microseconds toBox{0};    // how long each packet of the flood to the box is held
        std::chrono::microseconds fromBox{0};  // and each of the box's to the flood
        std::string box = "127.0.0.1";
        std::vector<Addresses> flood = {{"127.2.0.1", 64}};
        int mtu = 1500;
        std::size_t slots = 2048;  // packets held at once in each direction
    };

    // Made from the network namespace of the calling thread, the box's. Options it cannot keep (an
    // address outside the loopback's range, no slot) throw std::invalid_argument, a namespace that
    // refuses the devices' settings std::system_error.
    explicit FloodLink(const Options& options);
    ~FloodLink();
    FloodLink(const FloodLink&) = delete;
    FloodLink& operator=(const FloodLink&) = delete;

    // Empty when the link is there; else why not (no tun device, no second network namespace), and the
    // rest of this object is not to be used.
    const std::string& unavailable() const { return _unavailable; }

    // The flood's addresses in the order the options give them.
    const std::vector<std::string>& addresses() const { return _addresses; }
    const std::string& box() const { return _options.box; }

    // Calls f on the calling thread inside the flood's network namespace, and returns there whatever the
    // end; the sockets f makes stay in the flood's network.
    template <class F>
    decltype(auto) inFlood(F&& f) const {
        const Entered entered(_floodNetwork);
        return f();
    }
    // A TCP connection from the flood's address to the box's address at port, with a receive buffer of
    // that many bytes where given; -1 where it failed. The caller closes it.
    int connectFrom(const std::string& address, int port, int receiveBuffer = 0) const;
    // The flood's network namespace, for setns(2) by a thread that stays there, or as
    // /proc/<pid>/fd/<it> for another process.
    int floodNetwork() const { return _floodNetwork; }

    // Packets handed over to each side so far, each counted before it is written (the receiving
    // kernel has taken a packet in once its write returns).
    std::uint64_t handedToBox() const;
    std::uint64_t handedToFlood() const;
    // How often each direction had every slot taken.
    std::uint64_t fullToBox() const;
    std::uint64_t fullToFlood() const;

private:
    // The calling thread in a network namespace until the end of the scope.
    class Entered {
    public:
        explicit Entered(int network);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        int _previous;
    };

    Options _options;
    std::vector<std::string> _addresses;
    std::string _unavailable;
    int _floodNetwork = -1;
    int _floodDevice = -1;
    int _boxDevice = -1;
    std::unique_ptr<NetnsDetail::Relay> _relay;
};

}  // namespace KxTest

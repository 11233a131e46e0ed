#pragma once
// The wire between two tun devices: a thread that reads the IP packets each device's namespace sends
// and writes them into the other's, each direction held its own time, in the order they came. Packets
// wait in slots of fixed size allocated once; while a direction's slots are all taken, its packets wait
// in the device's queue, which drops them past its length as a router would.

#include "Descriptor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <thread>
#include <vector>

namespace KxTest::NetnsDetail {

using Clock = std::chrono::steady_clock;

// Packets in the order they came, each with the time it is due.
class PacketQueue {
public:
    PacketQueue(std::size_t slots, std::size_t slotBytes);

    bool empty() const { return _count == 0; }
    bool full() const { return _count == _due.size(); }
    // The slot the next packet is read into; push() keeps it.
    std::span<std::byte> back();
    void push(std::size_t length, Clock::time_point due);
    std::span<const std::byte> front() const;
    Clock::time_point frontDue() const { return _due[_head]; }
    void pop();

private:
    std::size_t slot(std::size_t index) const { return index % _due.size(); }

    std::vector<std::byte> _bytes;
    std::vector<std::size_t> _lengths;
    std::vector<Clock::time_point> _due;
    std::size_t _slotBytes;
    std::size_t _head = 0;
    std::size_t _count = 0;
};

class Relay {
public:
    // Carries what flood sends to box after toBox and what box sends to flood after fromBox; each direction
    // holds at most slots packets of at most mtu bytes.
    Relay(int flood, int box, Clock::duration toBox, Clock::duration fromBox, std::size_t slots, std::size_t mtu);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Packets handed to the box's device so far, each counted before it is written; the box's kernel
    // takes a packet in before the write returns.
    std::uint64_t handedToBox() const { return _toBox.handed.load(); }
    std::uint64_t handedToFlood() const { return _toFlood.handed.load(); }
    // How often a direction's slots were all taken.
    std::uint64_t fullToBox() const { return _toBox.full.load(); }
    std::uint64_t fullToFlood() const { return _toFlood.full.load(); }

private:
    struct Direction {
        Direction(int from, int to, Clock::duration delay, std::size_t slots, std::size_t mtu)
            : from(from), to(to), delay(delay), held(slots, mtu) {}
        int from;
        int to;
        Clock::duration delay;
        PacketQueue held;
        std::atomic<std::uint64_t> handed{0};
        std::atomic<std::uint64_t> full{0};
    };

    void run();
    static void take(Direction& direction);
    static void handOver(Direction& direction, Clock::time_point now);
    // The wait until the next packet is due; nullptr for none held.
    const timespec* untilDue(Clock::time_point now, timespec& wait) const;

    Direction _toBox;
    Direction _toFlood;
    Descriptor _wake;
    std::thread _thread;
};

}  // namespace KxTest::NetnsDetail

/*
 * Moves packets through two ring buffers on one thread. Each turn of run() writes out what is due,
 * sleeps until a packet comes, one falls due or the destructor signals, then reads what has
 * arrived. Only that thread touches the queues once it runs, so they need no lock; the counters
 * read from outside are atomic. The device descriptors must stay open until the destructor has
 * joined the thread.
 */
#include "Relay.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdio>

namespace KxTest::NetnsDetail {

PacketQueue::PacketQueue(std::size_t slots, std::size_t slotBytes)
    : _bytes(slots * slotBytes), _lengths(slots), _due(slots), _slotBytes(slotBytes) {}

std::span<std::byte> PacketQueue::back() {
    // The first free slot, wrapping round: with 4 slots, head 3 and 2 held, slots 3 and 0 are
    // taken and this gives 1. On a full queue it would be the front packet's slot, so callers
    // check full() first.
    return {_bytes.data() + slot(_head + _count) * _slotBytes, _slotBytes};
}

void PacketQueue::push(std::size_t length, Clock::time_point due) {
    const std::size_t at = slot(_head + _count);
    _lengths[at] = length;
    _due[at] = due;
    ++_count;
}

std::span<const std::byte> PacketQueue::front() const {
    return {_bytes.data() + _head * _slotBytes, _lengths[_head]};
}

void PacketQueue::pop() {
    // The slot may now be overwritten, so a span from front() must not be used after this.
    _head = slot(_head + 1);
    --_count;
}

Relay::Relay(int flood, int box, Clock::duration toBox, Clock::duration fromBox, std::size_t slots, std::size_t mtu)
    : _toBox(flood, box, toBox, slots, mtu),
      _toFlood(box, flood, fromBox, slots, mtu),
      _wake(::eventfd(0, EFD_CLOEXEC)) {
    if (!_wake.valid()) throw systemError("eventfd");
    // Started last, when the queues and _wake that run() uses exist.
    _thread = std::thread([this] { run(); });
}

Relay::~Relay() {
    const std::uint64_t one = 1;
    if (::write(_wake.get(), &one, sizeof one) != sizeof one) std::perror("relay: wake");
    _thread.join();
}

void Relay::run() {
    for (;;) {
        const Clock::time_point now = Clock::now();
        handOver(_toBox, now);
        handOver(_toFlood, now);
        // A direction whose slots are all taken leaves its packets in its device until one is handed over.
        pollfd watched[] = {{_wake.get(), POLLIN, 0},
                            {_toBox.from, static_cast<short>(_toBox.held.full() ? 0 : POLLIN), 0},
                            {_toFlood.from, static_cast<short>(_toFlood.held.full() ? 0 : POLLIN), 0}};
        timespec wait{};
        if (::ppoll(watched, 3, untilDue(now, wait), nullptr) < 0) {
            if (errno == EINTR) continue;
            std::perror("relay: ppoll");
            return;
        }
        // Stopping comes before reading, and packets still held are dropped.
        if (watched[0].revents != 0) return;
        if ((watched[1].revents & POLLIN) != 0) take(_toBox);
        if ((watched[2].revents & POLLIN) != 0) take(_toFlood);
    }
}

void Relay::take(Direction& direction) {
    while (!direction.held.full()) {
        const std::span<std::byte> room = direction.held.back();
        const ssize_t length = ::read(direction.from, room.data(), room.size());
        if (length <= 0) return;
        // Stamped once read: a packet is never due before its delay has passed since it left its sender.
        direction.held.push(static_cast<std::size_t>(length), Clock::now() + direction.delay);
    }
    // Reached only when the slots ran out, not when the device did. A full direction is not
    // polled, so it counts again only after a slot has been freed and refilled.
    direction.full.fetch_add(1);
}

void Relay::handOver(Direction& direction, Clock::time_point now) {
    // Checking the front is enough: one fixed delay and a steady clock keep due times in order of
    // arrival.
    while (!direction.held.empty() && direction.held.frontDue() <= now) {
        direction.handed.fetch_add(1);
        const std::span<const std::byte> packet = direction.held.front();
        // A packet the receiving kernel refuses is lost, as on a wire.
        [[maybe_unused]] const ssize_t written = ::write(direction.to, packet.data(), packet.size());
        direction.held.pop();
    }
}

const timespec* Relay::untilDue(Clock::time_point now, timespec& wait) const {
    Clock::time_point next = Clock::time_point::max();
    for (const Direction* direction : {&_toBox, &_toFlood}) {
        if (!direction->held.empty()) next = std::min(next, direction->held.frontDue());
    }
    // A null timeout lets ppoll sleep until a descriptor is ready.
    if (next == Clock::time_point::max()) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(next - now, Clock::duration{}));
    // 1.5 s left becomes 1 s and 500,000,000 ns.
    wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    return &wait;
}

}  // namespace KxTest::NetnsDetail

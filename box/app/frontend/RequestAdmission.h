#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What each client address may hold of the front end's workers and of its queue, decided in one
// place for the serving thread that queues whole requests and the workers that take them. No
// address can take the workers, the queue or the slow routes away from the others: each has a
// share of its requests waiting and in hand together, of the workers within it and of the slow
// routes, and the workers take queued requests in turn over the addresses, the oldest of each
// first. Every count taken is given back by a ticket's end or by the queue's.
class RequestAdmission {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    struct Limits {
        std::size_t waiting = 128;  // for all addresses together: 8 at their full share
        // One address's requests waiting and in hand together: a burst of this many is queued
        // however soon the workers take its first.
        std::size_t admittedPerAddress = 16;
        std::size_t inHandPerAddress = 8;
        std::size_t slow = 8;  // slow requests waiting or in hand, for all addresses together
        std::size_t slowPerAddress = 2;
        std::chrono::milliseconds longestWait{10000};
    };

    enum class Verdict {
        Queued,
        Busy,      // the queue is full, or the address holds its share
        SlowBusy,  // the slow routes, or the address's share of them, are taken
    };

    // A request in a worker's hands, with its address's share of the workers and, for a slow
    // route, its slow slot: both given back when the ticket ends.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        Id id() const { return _id; }

    private:
        friend class RequestAdmission;
        Ticket(RequestAdmission& owner, Id id, std::string address, bool slow);
        void release_();

        RequestAdmission* _owner;
        Id _id;
        std::string _address;
        bool _slow;
    };

    struct Counts {
        std::size_t waiting = 0;
        std::size_t inHand = 0;
        std::size_t slow = 0;
        std::size_t addresses = 0;  // that hold anything
        bool operator==(const Counts&) const = default;
    };

    explicit RequestAdmission(Limits limits);
    RequestAdmission(const RequestAdmission&) = delete;
    RequestAdmission& operator=(const RequestAdmission&) = delete;

    // Queues a whole request of the address, known by its id until a worker takes it or it waits too
    // long; refused when it would be past a share. After stop(), every request is Busy.
    Verdict enqueue(Id id, const std::string& address, bool slow, Clock::time_point now);
    // The next request in turn that its address has a worker to spare for; none when there is none.
    std::optional<Ticket> tryTake();
    // As tryTake(), waiting for such a request; none once stopped.
    std::optional<Ticket> take();
    // Takes out of the queue the requests that have waited Limits::longestWait or longer.
    std::vector<Id> expire(Clock::time_point now);
    // Empties the queue and ends every take(); tickets in hand are given back as they end.
    void stop();

    Counts counts() const;
    Counts countsOf(const std::string& address) const;

private:
    struct Waiting {
        Id id;
        bool slow;
        Clock::time_point since;
    };
    struct Share {
        std::deque<Waiting> waiting;  // oldest first
        std::size_t inHand = 0;
        std::size_t slow = 0;
    };

    // With _mutex held.
    std::optional<Ticket> next_();
    // The counts of a waiting request that leaves the queue without a worker.
    void drop_(Share& share, const Waiting& waiting);
    void forgetIfIdle_(const std::string& address);
    void release_(const std::string& address, bool slow);

    const Limits _limits;
    mutable std::mutex _mutex;  // guards the members below
    std::condition_variable _servable;
    std::map<std::string, Share> _shares;  // of the addresses that hold anything
    std::deque<std::string> _turns;        // the addresses with a request waiting, next first
    std::size_t _waiting = 0;
    std::size_t _inHand = 0;
    std::size_t _slow = 0;
    bool _stopped = false;
};

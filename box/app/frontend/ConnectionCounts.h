#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

// How many connections each client address holds, and all of them together, from each one's accept to
// its close, wherever it is meanwhile: reading, queued, in a worker or handed back; and when the
// address was last seen reading, by a reader or a client that keeps it so, for as long as it holds any. A
// connection counts while it holds its Place, so that no way a connection ends can miss its count.
// From any thread.
class ConnectionCounts {
public:
    using Clock = std::chrono::steady_clock;

    struct Address {
        std::size_t connections = 0;
        Clock::time_point readAt;  // never: the epoch
    };

private:
    using ByAddress = std::unordered_map<std::string, Address>;

public:
    // A connection's part of its address's count, given back when it goes.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        friend class ConnectionCounts;
        Place(ConnectionCounts& owner, ByAddress::value_type& count) : _owner(&owner), _count(&count) {}
        void leave_();

        ConnectionCounts* _owner = nullptr;
        ByAddress::value_type* _count = nullptr;  // a node of the map: it stays where it is while counted
    };

    ConnectionCounts() = default;
    ConnectionCounts(const ConnectionCounts&) = delete;
    ConnectionCounts& operator=(const ConnectionCounts&) = delete;

    Place enter(const std::string& address);
    std::size_t total() const;
    // A client of the place's address, a reader, was seen reading its answers then.
    void sawReading(const Place& place, Clock::time_point at);
    // A client of the place's address was seen reading once then: the address is seen reading then
    // where one of its clients was seen reading since.
    void sawReadingOnce(const Place& place, Clock::time_point at, Clock::time_point since);
    // Into of, the address of each of the places; returned, how many addresses hold any. All of one
    // instant, whatever other threads' connections do meanwhile.
    std::size_t countsOf(std::span<const Place* const> places, std::span<Address> of) const;

private:
    mutable std::mutex _mutex;  // guards the two members below
    ByAddress _byAddress;       // of the addresses that hold any
    std::size_t _total = 0;
};

#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// How many connections each client address holds, and all of them together, from each one's accept to
// its close, wherever it is meanwhile: reading, queued, in a worker or handed back. A connection
// counts while it holds its Place, so that no way a connection ends can miss its count. From any
// thread.
class ConnectionCounts {
public:
    using Counts = std::unordered_map<std::string, std::size_t>;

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
        Place(ConnectionCounts& counts, Counts::value_type& count) : _counts(&counts), _count(&count) {}
        void leave_();

        ConnectionCounts* _counts = nullptr;
        Counts::value_type* _count = nullptr;  // a node of the map: it stays where it is while counted
    };

    ConnectionCounts() = default;
    ConnectionCounts(const ConnectionCounts&) = delete;
    ConnectionCounts& operator=(const ConnectionCounts&) = delete;

    Place enter(const std::string& address);
    std::size_t total() const;
    // Of the addresses that hold any.
    Counts byAddress() const;

private:
    mutable std::mutex _mutex;  // guards the two members below
    Counts _counts;
    std::size_t _total = 0;
};

// The server's side of who gives way when room is needed: what GiveWay weighs of the connections the
// serving thread has, and how the one that goes ends.

#include "frontend/BoundedHttpServer.h"

#include "frontend/UnsentBytes.h"

#include <sys/ioctl.h>

#include <string_view>
#include <unordered_map>

// Lets at most one connection go a call; false means that none may go and no room was made. A
// shortage of bytes comes before one of connections, so past the budget a connection without
// unsent bytes is no candidate here.
bool BoundedHttpServer::makeRoom_() {
    // Past the budget, the held bytes are shorter than the connections.
    const std::optional<int> going =
        goingFirst_(heldBytes_() > _limits.byteBudget ? GiveWay::Need::HeldBytes : GiveWay::Need::Connection);
    if (!going) return false;
    letGoForRoom_(*going);
    return true;
}

// choose gives an index into the candidates, and gather_ fills fds in the same order, so the same
// index finds the descriptor. The kind is counted here, before anything is closed, so a caller has
// to go on and let the returned connection go.
std::optional<int> BoundedHttpServer::goingFirst_(GiveWay::Need need) {
    const GiveWay::Room room = gather_(need);
    const std::optional<std::size_t> chosen = GiveWay::choose(_giving.candidates, room);
    if (!chosen) return std::nullopt;
    ++_wentForRoom[static_cast<std::size_t>(GiveWay::kindOf(_giving.candidates[*chosen], room))];
    return _giving.fds[*chosen];
}

// Fills the _giving lists anew, entry i of each standing for the same connection. A second pass
// adds what is known per address, because countsOf reads all the places under one lock.
GiveWay::Room BoundedHttpServer::gather_(GiveWay::Need need) {
    using GiveWay::Standing;
    const bool atCap = need == GiveWay::Need::Connection;
    _giving.fds.clear();
    _giving.candidates.clear();
    _giving.places.clear();
    // Of the held bytes, what each address holds; past the budget only.
    std::unordered_map<std::string_view, std::size_t> heldBy;
    for (const auto& [fd, connection] : _reading) {
        const Standing standing = held_(*connection)        ? Standing::Held
                                  : beingRead_(*connection) ? Standing::BeingRead
                                                            : Standing::NoAnswer;
        // Past the budget only what frees held bytes helps.
        if (!atCap && (standing != Standing::Held || connection->unsent == 0)) continue;
        // The key only views the address text, so no connection may leave _reading while this map
        // is in use. Two connections of one address with 300 and 500 unsent bytes make one entry
        // of 800, which both candidates get as addressHolds.
        if (!atCap) heldBy[connection->address] += connection->unsent;
        _giving.fds.push_back(fd);
        _giving.places.push_back(&connection->counted);
        _giving.candidates.push_back({.standing = standing,
                                      .deadline = connection->deadline,
                                      .lastTake = connection->lastTake.load(),
                                      .heldAt = connection->heldAt,
                                      .untakenSince = connection->untakenSince,
                                      .readings = connection->reading.count(),
                                      .lastRead = connection->lastRead.load(),
                                      .tookPastKernel = connection->reading.tookPastKernel(),
                                      .addressRead = {}});
    }
    GiveWay::Room room = roomFor(need, _limits, Clock::now());
    // countsOf writes one entry for each place without checking the room for it, so the sizes have
    // to match.
    _giving.addresses.resize(_giving.places.size());
    // The newcomer is not counted yet.
    const std::size_t connected = _connectionCounts.countsOf(_giving.places, _giving.addresses);
    room.addresses = atCap ? connected : heldBy.size();
    for (std::size_t i = 0; i < _giving.candidates.size(); ++i) {
        GiveWay::Candidate& candidate = _giving.candidates[i];
        candidate.addressRead = _giving.addresses[i].readAt;
        // The unit follows the need: connections at the cap, bytes past the budget, the same as
        // the limit that roomFor passes on.
        candidate.addressHolds =
            atCap ? _giving.addresses[i].connections : heldBy[_reading.at(_giving.fds[i])->address];
    }
    return room;
}

GiveWay::Room BoundedHttpServer::roomFor(GiveWay::Need need, const Limits& limits, Clock::time_point now) {
    const bool atCap = need == GiveWay::Need::Connection;
    return {need, atCap ? limits.connections : limits.byteBudget, now, sweepPeriod, limits.headDeadline};
}

bool BoundedHttpServer::held_(const Connection& connection) {
    return connection.phase == Phase::Draining || connection.phase == Phase::Ended;
}

bool BoundedHttpServer::beingRead_(const Connection& connection) {
    return (connection.phase == Phase::Head || connection.phase == Phase::Body) && connection.unsent > 0;
}

// Summed afresh on each call, so there is no running total to keep in step when a phase or an
// unsent count changes.
std::size_t BoundedHttpServer::heldBytes_() const {
    std::size_t heldBytes = 0;
    for (const auto& [fd, connection] : _reading) {
        if (held_(*connection)) heldBytes += connection->unsent;
    }
    return heldBytes;
}

// Exactly at the budget nothing goes. Only held connections with unsent bytes are chosen, and the
// loop ends once letting them go has lowered the sum or none is left to choose.
void BoundedHttpServer::keepWithinBudget_() {
    while (heldBytes_() > _limits.byteBudget) {
        const std::optional<int> going = goingFirst_(GiveWay::Need::HeldBytes);
        if (!going) return;
        letGoForRoom_(*going);
    }
}

void BoundedHttpServer::letGoForRoom_(int fd) {
    Connection& connection = *_reading.at(fd);
    // Set before close_, after which this reference may no longer be used.
    connection.forRoom = !closesForRoom_(connection);
    close_(fd);
}

bool BoundedHttpServer::closesForRoom_(const Connection& connection) {
    // Only a connection idle between two requests goes on: one request at least behind it, and
    // nothing of the next received. These tests come first as they need no system call.
    if (connection.phase != Phase::Head || connection.requests == 0 || !connection.received.empty()) return false;
    const int fd = connection.socket.get();
    // A close with bytes unread is a reset.
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread != 0) return false;
    // With its client's window shut the FIN would wait in an orphan nobody follows.
    const UnsentBytes::Look look = UnsentBytes::look(fd);
    return look.unsent == 0 && look.window > 0 && !look.gone;
}

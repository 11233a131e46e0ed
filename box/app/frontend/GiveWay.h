#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

// Which connection goes when room is needed: a new connection at the cap, or the held bytes past
// their budget. One order decides:
//  1. a held connection whose client took nothing past its limit, the one taken least recently;
//  2. at the cap, of an address past its part of the connections (its count times the addresses
//     that hold any is past the cap) that also holds more than a browser opens (more than
//     max(2, cap / 64)), the one holding most gives one of its own, in the order of 3 to 6;
//  3. the connections whose client reads nothing, their address not weighed: held and untaken since
//     their hold past the time an answer stays fresh, or asking again with its clock kept past the
//     first take's second, the one taken least recently (past the budget those of the addresses
//     past their part of the held bytes first);
//  4. of the addresses not seen taking within the time an answer stays fresh: at the cap those that
//     hold no answer, the one nearest its deadline; then fresh answers, untaken since their
//     hand-back, the least recently handed back first (past the budget those of the addresses past
//     their part first);
//  5. the same, in the same order, of the addresses seen taking within that time;
//  6. only then the readers, seen taking since their hand-back (a download's tail also when its
//     worker saw its client take), the one taken least recently, last takes compared in steps of
//     one sweep: of two in the same step, one of an address past its part goes first, the address
//     holding most first.
// Past the budget only held connections may go. So a flood spread over many addresses, each within
// what a browser opens, ends connections that hold no answer, then answers whose client took one
// window and stopped, before an answer in its first round trip or one being read; and a tail whose
// client takes goes after every tail whose client stopped taking. A flood that reads a little at
// each of its addresses keeps its connections that hold no answer past the fresh answers of the
// addresses not seen taking, a first-time client's among them, but they still go before every fresh
// answer and reader of an address seen taking.
namespace GiveWay {

using Clock = std::chrono::steady_clock;

// A client asking again with its clock kept from an earlier answer counts as untaken once that clock
// is this old: a round trip and a delayed acknowledgement fit in it.
constexpr std::chrono::seconds kFirstTakeWithin{1};

enum class Need {
    Connection,  // at the cap; the newcomer not counted
    HeldBytes,   // past the budget
};

enum class Standing {
    Held,       // ended or held back: its answers wait for its client
    BeingRead,  // kept alive with some of its answers unsent, its next request read meanwhile
    NoAnswer,   // waiting for a head or a body, or refused
};

struct Candidate {
    Standing standing = Standing::NoAnswer;
    // Of what is short, what its address holds: connections at the cap, held bytes past the budget.
    std::size_t addressHolds = 0;
    Clock::time_point deadline;      // held: its limit's; holding no answer: its head's or body's
    Clock::time_point lastTake;      // when its client was last seen taking
    Clock::time_point heldAt;        // held or being read: since when its answers wait for its client
    Clock::time_point untakenSince;  // held or being read: since when its client took nothing
    Clock::time_point addressTook;   // when a client of its address was last seen taking; never: the epoch
};

struct Room {
    Need need = Need::Connection;
    std::size_t limit = 0;      // the cap on connections, or the budget of held bytes
    std::size_t addresses = 0;  // that hold any of what is short
    Clock::time_point now;
    std::chrono::milliseconds takeStep{};  // in which last takes are compared: the sweep's period
    // How long an answer untaken since its hand-back stays fresh, and how lately its address must
    // have been seen taking to keep it, or a connection of its that holds no answer, past those of
    // the other addresses: the head deadline.
    std::chrono::milliseconds freshFor{};
};

// Which of the candidates goes; none when none may.
std::optional<std::size_t> choose(std::span<const Candidate> candidates, const Room& room);

}  // namespace GiveWay

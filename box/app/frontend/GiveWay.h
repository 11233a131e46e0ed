#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

// Which connection goes when room is needed: a new connection at the cap, or the held bytes past
// their budget. A client is seen reading by a sign its kernel cannot give alone (ReadingSign); a
// reader is one seen reading again since its answer's hand-back, so that a client that read one
// window and stopped is none. An address is seen reading by a reader's reads, and stays so while its
// clients are seen reading, once each at least, each read of an answer handed back while the address
// was seen so: a browser whose pages each show one sign (its kernel takes most of a page at once, and
// its application's later reads free less than a segment) is no reader page by page. At the cap one
// order decides:
//  1. a held connection whose client took nothing past its limit, the one taken least recently;
//  2. of an address past its part of the connections (its count times the addresses that hold any is
//     past the cap) that also holds more than a browser opens (more than max(2, cap / 64)), the one
//     holding most gives one of its own, in the order of 3 to 6;
//  3. the connections whose client reads nothing, their address not weighed: held and untaken since
//     their hold past the time an answer stays fresh, or asking again with its clock kept past the
//     first take's second, a reader's too, the one taken least recently;
//  4. of the addresses not seen reading within the time an answer stays fresh (for an answer, before
//     its hand-back or since): those that hold no answer, the one nearest its deadline; then fresh
//     answers, not seen reading since their hand-back, the least recently handed back first; then the
//     answers seen reading once since their hand-back and not again, the one seen least recently;
//  5. the same, in the same order, of the addresses seen reading within that time;
//  6. only then the readers (a download's tail also when its worker saw its client read again up to
//     its end, however long its client has paused since, within its limit), the one seen reading least
//     recently, last reads compared in steps of one sweep: of two in the same step, one of an address
//     past its part goes first, the address holding most first.
// Past the budget only held connections may go, in this order:
//  1. as at the cap;
//  2. those whose client took of its answer, since it began, no more than its kernel alone takes, in
//     the order of 3 to 6 (a tail read to its end and untaken since its hold past the time an answer
//     stays fresh among 3), those of the addresses past their part of the held bytes first among those
//     of 3 and the answers of 4 and 5;
//  3. the others by their clients' last take, or their hand-back when they took nothing since, the
//     least recent first, whatever they were seen reading, compared in steps of one sweep as the
//     readers of 6 are.
// So a flood spread over many addresses, each within what a browser opens, ends connections that hold
// no answer, then answers whose client took one window as they were written, or read one window, and
// stopped, before an answer of an address seen reading, in its first round trip or being read, and
// before a download's tail its client paused; past the budget those answers go before any tail read
// past what its kernel takes, and of those the tails whose clients stopped taking before a tail taken
// on. A flood that keeps a reader at each of its addresses keeps its connections that hold no answer
// past the fresh answers of the addresses not seen so, a first-time client's among them, but they
// still go before every fresh answer and reader of an address seen reading.
namespace GiveWay {

using Clock = std::chrono::steady_clock;

// A client asking again with its clock kept from an earlier answer counts as untaken once that clock
// is this old, whatever it was seen reading: a round trip and a delayed acknowledgement fit in it.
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

// How often a client must be seen reading since its answer's hand-back to be a reader.
constexpr std::size_t kReadingAgain = 2;

struct Candidate {
    Standing standing = Standing::NoAnswer;
    // Of what is short, what its address holds: connections at the cap, held bytes past the budget.
    std::size_t addressHolds = 0;
    Clock::time_point deadline;      // held: its limit's; holding no answer: its head's or body's
    Clock::time_point lastTake;      // when its client last raised its window's edge
    Clock::time_point heldAt;        // held or being read: since when its answers wait for its client
    Clock::time_point untakenSince;  // held or being read: since when its client took nothing
    std::size_t readings = 0;        // held or being read: how often its client was seen reading since
    Clock::time_point lastRead;      // when its client was last seen reading
    // Held or being read: its client took of its answer, since it began, more than its kernel alone.
    bool tookPastKernel = false;
    // When its address was last seen reading; never: the epoch.
    Clock::time_point addressRead;
};

// Where a candidate stands in the order at the cap, its address aside: a class of 1, 3, 4 and 6.
enum class Kind {
    PastLimit,  // held, its client took nothing for its limit
    Untaken,    // untaken past the time an answer stays fresh, or asking again with its clock kept
    NoAnswer,   // waiting for a head or a body, or refused
    Fresh,      // not seen reading since its hand-back, and untaken for less than that time
    ReadOnce,   // seen reading once since its hand-back, not again
    Reading,    // seen reading again since its hand-back
};
constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::Reading) + 1;

struct Room {
    // The step in which last reads are compared divides them: it and the time an answer stays fresh
    // are never 0.
    Room(Need need, std::size_t limit, Clock::time_point now, std::chrono::milliseconds readStep,
         std::chrono::milliseconds freshFor);

    Need need;
    std::size_t limit;          // the cap on connections, or the budget of held bytes
    std::size_t addresses = 0;  // that hold any of what is short
    Clock::time_point now;
    std::chrono::milliseconds readStep;  // in which last reads are compared: the sweep's period
    // How long an answer untaken since its hand-back stays fresh, and how lately its address must
    // have been seen reading to keep it, or a connection of its that holds no answer, past those of
    // the other addresses: the head deadline.
    std::chrono::milliseconds freshFor;
};

Kind kindOf(const Candidate& candidate, const Room& room);
// Which of the candidates goes; none when none may.
std::optional<std::size_t> choose(std::span<const Candidate> candidates, const Room& room);

}  // namespace GiveWay

#include "frontend/GiveWay.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <stdexcept>

namespace GiveWay {
namespace {

// Where a candidate stands in the order: the lesser goes first.
struct Rank {
    int group = 0;                  // past its limit; of an address far past its part; any other; past
                                    // the budget, one whose client took more than its kernel alone
    std::int64_t addressFirst = 0;  // of an address far past its part: minus what the address holds
    int tier = 0;                   // untaken; of an address not seen reading lately, holding no
                                    // answer, fresh or read once; the same of one seen reading
                                    // lately; reading
    Kind kind = Kind::Untaken;
    std::int64_t step = 0;        // reading: the step of its last read; taken past its kernel, of its last take
    int partFirst = 0;            // untaken, read once or fresh: 0 where its address past its part goes first
    std::int64_t holdsFirst = 0;  // in a step: of an address past its part, minus what it holds; else 0
    // Its last take; holding no answer, its deadline; read once or reading, its last read; fresh, its
    // hand-back; taken past its kernel, its last take or its hand-back, the later.
    Clock::time_point at;
    auto operator<=>(const Rank&) const = default;
};

enum Group { PastLimit, FarPastPart, Other, TookPastKernel };

bool pastPart(std::size_t addressHolds, const Room& room) {
    return addressHolds * room.addresses > room.limit;
}

// More connections than a browser opens to one host.
bool pastBrowser(std::size_t connections, std::size_t cap) {
    return connections > std::max<std::size_t>(2, cap / 64);
}

bool mayGo(const Candidate& candidate, const Room& room) {
    return room.need == Need::Connection || candidate.standing == Standing::Held;
}

// A reader of its address was seen reading within the time an answer stays fresh; for an answer,
// before its hand-back or since.
bool readLately(Kind kind, const Candidate& candidate, const Room& room) {
    if (candidate.addressRead == Clock::time_point{}) return false;
    const bool answer = kind == Kind::Fresh || kind == Kind::ReadOnce;
    return room.now - candidate.addressRead <= room.freshFor ||
           (answer && candidate.heldAt - candidate.addressRead <= room.freshFor);
}

// Under a flood of one-window clients nearly every other connection holds a fresh answer: an address
// seen reading lately keeps the connections of its own that hold none (a browser's between its polls,
// or its new one before its request is read), and its answers not read again yet, past those of
// addresses not seen so.
int tierOf(Kind kind, const Candidate& candidate, const Room& room) {
    switch (kind) {
        case Kind::PastLimit:
        case Kind::Untaken:
            return 0;
        case Kind::NoAnswer:
        case Kind::ReadOnce:
        case Kind::Fresh:
            return readLately(kind, candidate, room) ? 2 : 1;
        case Kind::Reading:
            break;
    }
    return 3;
}

// Past the budget, a client that took more of its answer than its kernel alone read some of it: it
// goes by its last take, whatever it was seen reading, so that a tail whose client stopped goes before
// one taken on, however slowly its kernel reopens its window. A held answer untaken since its hand-back
// counts from there.
Rank byLastTake(const Candidate& candidate, const Room& room, std::int64_t holdsFirst) {
    const Clock::time_point taken = std::max(candidate.lastTake, candidate.heldAt);
    return {.group = TookPastKernel,
            .step = taken.time_since_epoch() / room.readStep,
            .holdsFirst = holdsFirst,
            .at = taken};
}

Rank rankOf(const Candidate& candidate, const Room& room) {
    const auto holds = static_cast<std::int64_t>(candidate.addressHolds);
    const bool past = pastPart(candidate.addressHolds, room);
    const Kind kind = kindOf(candidate, room);
    Rank rank{.kind = kind, .at = candidate.lastTake};
    if (kind == Kind::PastLimit) {
        rank.group = PastLimit;
        return rank;
    }
    if (room.need == Need::HeldBytes && candidate.tookPastKernel) return byLastTake(candidate, room, past ? -holds : 0);
    if (room.need == Need::Connection && past && pastBrowser(candidate.addressHolds, room.limit)) {
        rank.group = FarPastPart;
        rank.addressFirst = -holds;
    } else {
        rank.group = Other;
    }
    rank.tier = tierOf(kind, candidate, room);
    // Past the budget a client that reads nothing goes first from an address past its part; at the
    // cap whatever its address holds.
    const int partFirst = room.need == Need::HeldBytes && !past;
    switch (kind) {
        case Kind::PastLimit:
        case Kind::Untaken:
            rank.partFirst = partFirst;
            break;
        case Kind::NoAnswer:
            rank.at = candidate.deadline;
            break;
        case Kind::ReadOnce:
            rank.partFirst = partFirst;
            rank.at = candidate.lastRead;
            break;
        case Kind::Fresh:
            rank.partFirst = partFirst;
            rank.at = candidate.heldAt;
            break;
        case Kind::Reading:
            rank.step = candidate.lastRead.time_since_epoch() / room.readStep;
            rank.holdsFirst = past ? -holds : 0;
            rank.at = candidate.lastRead;
            break;
    }
    return rank;
}

}  // namespace

Room::Room(Need need, std::size_t limit, Clock::time_point now, std::chrono::milliseconds readStep,
           std::chrono::milliseconds freshFor)
    : need(need), limit(limit), now(now), readStep(readStep), freshFor(freshFor) {
    if (readStep <= std::chrono::milliseconds::zero() || freshFor <= std::chrono::milliseconds::zero()) {
        throw std::invalid_argument("GiveWay::Room: a step and a freshness of 0");
    }
}

Kind kindOf(const Candidate& candidate, const Room& room) {
    if (candidate.standing == Standing::Held && candidate.deadline <= room.now) return Kind::PastLimit;
    if (candidate.standing == Standing::NoAnswer) return Kind::NoAnswer;
    const auto untakenFor = room.now - candidate.untakenSince;
    // A clock kept from before the hand-back: its client took nothing since an earlier answer, whatever
    // it read before, though a round trip and a delayed acknowledgement have long passed.
    const bool kept = candidate.untakenSince < candidate.heldAt;
    if (kept && untakenFor > kFirstTakeWithin) return Kind::Untaken;
    // A count kept through the hand-back (a download's tail) holds at the cap while its client pauses,
    // within its limit; past the budget one that took nothing since, for as long as an answer stays
    // fresh, stopped reading where it was handed back.
    const bool tookSinceHandBack = candidate.untakenSince > candidate.heldAt;
    if (candidate.readings >= kReadingAgain &&
        (room.need == Need::Connection || tookSinceHandBack || untakenFor <= room.freshFor)) {
        return Kind::Reading;
    }
    if (untakenFor > room.freshFor) return Kind::Untaken;
    return candidate.readings == 0 ? Kind::Fresh : Kind::ReadOnce;
}

std::optional<std::size_t> choose(std::span<const Candidate> candidates, const Room& room) {
    std::optional<std::size_t> chosen;
    Rank chosenRank;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!mayGo(candidates[i], room)) continue;
        const Rank rank = rankOf(candidates[i], room);
        if (!chosen || rank < chosenRank) {
            chosen = i;
            chosenRank = rank;
        }
    }
    return chosen;
}

}  // namespace GiveWay

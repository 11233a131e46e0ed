#include "frontend/GiveWay.h"

#include <algorithm>
#include <compare>
#include <cstdint>

namespace GiveWay {
namespace {

// Where a candidate stands in the order: the lesser goes first.
struct Rank {
    int group = 0;                  // past its limit; of an address far past its part; any other
    std::int64_t addressFirst = 0;  // of an address far past its part: minus what the address holds
    int tier = 0;                   // untaken; of an address not seen taking lately, holding no
                                    // answer or fresh; the same of one seen taking lately; reading
    int kind = 0;                   // untaken; holding no answer; fresh; reading
    std::int64_t step = 0;          // reading: the step of its last take
    int partFirst = 0;              // untaken or fresh: 0 where its address past its part goes first
    std::int64_t holdsFirst = 0;    // reading: of an address past its part, minus what it holds; else 0
    Clock::time_point at;           // its last take; fresh, its hand-back; holding no answer, its deadline
    auto operator<=>(const Rank&) const = default;
};

enum Group { PastLimit, FarPastPart, Other };
enum Kind { Untaken, NoAnswer, Fresh, Reading };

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

// A client of its address was seen taking within the time an answer stays fresh.
bool tookLately(const Candidate& candidate, const Room& room) {
    return candidate.addressTook != Clock::time_point{} && room.now - candidate.addressTook <= room.freshFor;
}

Kind kindOf(const Candidate& candidate, const Room& room) {
    if (candidate.standing == Standing::NoAnswer) return NoAnswer;
    if (candidate.lastTake >= candidate.heldAt) return Reading;
    // A clock kept from before the hand-back: its client took nothing since an earlier answer.
    const bool kept = candidate.untakenSince < candidate.heldAt;
    const auto untakenFor = room.now - candidate.untakenSince;
    return untakenFor > (kept ? std::chrono::milliseconds(kFirstTakeWithin) : room.freshFor) ? Untaken : Fresh;
}

// Under a flood of one-window clients nearly every other connection holds a fresh answer: an address
// seen taking lately keeps the connections of its own that hold none (a browser's between its polls,
// or its new one before its request is read) past the fresh answers of addresses not seen so.
int tierOf(Kind kind, const Candidate& candidate, const Room& room) {
    switch (kind) {
        case Untaken:
            return 0;
        case NoAnswer:
        case Fresh:
            return tookLately(candidate, room) ? 2 : 1;
        case Reading:
            break;
    }
    return 3;
}

Rank rankOf(const Candidate& candidate, const Room& room) {
    const auto holds = static_cast<std::int64_t>(candidate.addressHolds);
    const bool past = pastPart(candidate.addressHolds, room);
    Rank rank{.at = candidate.lastTake};
    if (candidate.standing == Standing::Held && candidate.deadline <= room.now) {
        rank.group = PastLimit;
        return rank;
    }
    if (room.need == Need::Connection && past && pastBrowser(candidate.addressHolds, room.limit)) {
        rank.group = FarPastPart;
        rank.addressFirst = -holds;
    } else {
        rank.group = Other;
    }
    const Kind kind = kindOf(candidate, room);
    rank.tier = tierOf(kind, candidate, room);
    rank.kind = kind;
    // Past the budget a client that reads nothing goes first from an address past its part; at the
    // cap whatever its address holds.
    const int partFirst = room.need == Need::HeldBytes && !past;
    switch (kind) {
        case Untaken:
            rank.partFirst = partFirst;
            break;
        case NoAnswer:
            rank.at = candidate.deadline;
            break;
        case Fresh:
            rank.partFirst = partFirst;
            rank.at = candidate.heldAt;
            break;
        case Reading:
            rank.step = candidate.lastTake.time_since_epoch() / room.takeStep;
            rank.holdsFirst = past ? -holds : 0;
            break;
    }
    return rank;
}

}  // namespace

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

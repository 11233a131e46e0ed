// Who gives way when room is needed, at the cap on connections and past the budget of held bytes:
// the one order, case by case, without sockets or time.

#include "frontend/GiveWay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using GiveWay::Candidate;
using GiveWay::Clock;
using GiveWay::Kind;
using GiveWay::Need;
using GiveWay::Room;
using GiveWay::Standing;

// On a step's edge, so that the cases say which takes share a step.
const Clock::time_point now = Clock::time_point(1000s);
// How long an answer stays fresh in these cases: the head deadline.
constexpr std::chrono::milliseconds freshFor = 10s;

// Held for its client since heldAt, its client last seen taking at lastTake, untaken since untakenSince.
Candidate held(std::size_t addressHolds, Clock::time_point lastTake, Clock::time_point heldAt,
               Clock::time_point untakenSince, Clock::time_point deadline = now + 5s) {
    return {.standing = Standing::Held,
            .addressHolds = addressHolds,
            .deadline = deadline,
            .lastTake = lastTake,
            .heldAt = heldAt,
            .untakenSince = untakenSince,
            .readings = 0,
            .lastRead = {},
            .addressRead = {}};
}
// Seen reading as often as readings since its hand-back, the last time at lastRead.
Candidate seenReading(Candidate candidate, std::size_t readings, Clock::time_point lastRead) {
    candidate.readings = readings;
    candidate.lastRead = lastRead;
    return candidate;
}
// Seen reading again at lastRead, after its hand-back.
Candidate reader(std::size_t addressHolds, Clock::time_point lastRead = now - 1s) {
    return seenReading(held(addressHolds, lastRead, lastRead - 2s, lastRead), 2, lastRead);
}
// A download's tail whose worker saw its client read again up to its end: seen as it was handed back.
Candidate tailReadToItsEnd(std::size_t addressHolds, Clock::time_point heldAt) {
    return seenReading(held(addressHolds, heldAt, heldAt, heldAt), 3, heldAt);
}
// Untaken since its hand-back at heldAt, its address last seen reading at addressRead.
Candidate fresh(std::size_t addressHolds, Clock::time_point heldAt, Clock::time_point addressRead = {}) {
    Candidate candidate = held(addressHolds, heldAt - 1s, heldAt, heldAt);
    candidate.addressRead = addressRead;
    return candidate;
}
// Handed back at heldAt, seen reading once at lastRead and not again, its address last seen reading at
// addressRead.
Candidate readOnce(std::size_t addressHolds, Clock::time_point lastRead, Clock::time_point addressRead = {},
                   Clock::time_point heldAt = now - 9s) {
    Candidate candidate = seenReading(held(addressHolds, lastRead, heldAt, lastRead), 1, lastRead);
    candidate.addressRead = addressRead;
    return candidate;
}
// Untaken since its hand-back, longer than an answer stays fresh: a tail whose limit is longer.
Candidate untakenSinceHeld(std::size_t addressHolds, Clock::time_point lastTake = now - 12s) {
    return held(addressHolds, lastTake, now - 11s, now - 11s);
}
// Asked again with its clock kept since untakenSince: it took nothing since an earlier answer.
Candidate askedAgain(std::size_t addressHolds, Clock::time_point untakenSince) {
    return held(addressHolds, untakenSince - 1s, now - 100ms, untakenSince);
}
// Its client took nothing for its limit, until now.
Candidate pastLimit(std::size_t addressHolds, Clock::time_point lastTake) {
    return held(addressHolds, lastTake, now - 5s, now - 5s, now);
}
// Kept alive, handed back at heldAt, its client taking nothing since untakenSince, seen reading as
// often as readings since its hand-back, the last time at lastTake.
Candidate beingRead(std::size_t addressHolds, Clock::time_point lastTake, Clock::time_point heldAt,
                    Clock::time_point untakenSince, std::size_t readings = 0) {
    return {.standing = Standing::BeingRead,
            .addressHolds = addressHolds,
            .deadline = now + 10s,
            .lastTake = lastTake,
            .heldAt = heldAt,
            .untakenSince = untakenSince,
            .readings = readings,
            .lastRead = lastTake,
            .addressRead = {}};
}
// Its client took of its answer, since it began, more than its kernel alone.
Candidate tookPastKernel(Candidate candidate) {
    candidate.tookPastKernel = true;
    return candidate;
}
// Waiting for a head or a body until deadline, its address last seen reading at addressRead.
Candidate noAnswer(std::size_t addressHolds, Clock::time_point deadline = now + 5s,
                   Clock::time_point addressRead = {}) {
    return {.standing = Standing::NoAnswer,
            .addressHolds = addressHolds,
            .deadline = deadline,
            .lastTake = now - 20s,
            .heldAt = {},
            .untakenSince = {},
            .readings = 0,
            .lastRead = {},
            .addressRead = addressRead};
}

Room atCap(std::size_t cap, std::size_t addresses) {
    Room room(Need::Connection, cap, now, 100ms, freshFor);
    room.addresses = addresses;
    return room;
}
Room pastBudget(std::size_t budget, std::size_t addresses) {
    Room room = atCap(budget, addresses);
    room.need = Need::HeldBytes;
    return room;
}

TEST(GiveWay, ClientsThatReadNothingGoFirstAndReadersLast) {
    const struct {
        const char* name;
        Room room;
        std::vector<Candidate> candidates;
        std::optional<std::size_t> goes;
    } cases[] = {
        // The order, class against class, at the cap; no address far past its part.
        {"past its limit, before a never-reader",
         atCap(8, 8),
         {untakenSinceHeld(1, now - 19s), pastLimit(1, now - 1s)},
         1},
        {"of two past their limit, the one taken least recently",
         atCap(8, 8),
         {pastLimit(1, now - 2s), pastLimit(1, now - 3s)},
         1},
        {"untaken since its hold, before one holding no answer",
         atCap(8, 8),
         {noAnswer(1, now + 1ms), untakenSinceHeld(1)},
         1},
        {"of two untaken since their hold, the one taken least recently",
         atCap(8, 8),
         {untakenSinceHeld(1, now - 16s), untakenSinceHeld(1, now - 17s)},
         1},
        {"holding no answer, before a fresh answer", atCap(8, 8), {fresh(1, now - 9s), noAnswer(1)}, 1},
        {"of two holding no answer, the one nearest its deadline",
         atCap(8, 8),
         {noAnswer(1, now + 5s), noAnswer(1, now + 3s)},
         1},
        {"a fresh answer, before a reader", atCap(8, 8), {reader(1, now - 50s), fresh(1, now - 10ms)}, 1},
        {"untaken since its hold, before a fresh answer", atCap(8, 8), {fresh(1, now - 9s), untakenSinceHeld(1)}, 1},
        {"holding no answer, before a reader", atCap(8, 8), {reader(1, now - 50s), noAnswer(1)}, 1},
        {"of two readers, the one taken least recently", atCap(8, 8), {reader(1, now - 1s), reader(1, now - 2s)}, 1},
        {"taken since its hold, then untaken past its limit", atCap(8, 8), {noAnswer(1), pastLimit(1, now - 4s)}, 1},
        // How long an answer stays fresh, and the order among fresh answers.
        {"fresh for exactly the time an answer stays so", atCap(8, 8), {fresh(1, now - freshFor), noAnswer(1)}, 1},
        {"untaken past the time an answer stays fresh", atCap(8, 8), {noAnswer(1), fresh(1, now - freshFor - 1ms)}, 1},
        {"of two fresh answers, the one handed back least recently",
         atCap(8, 8),
         {fresh(1, now - 2s), fresh(1, now - 3s)},
         1},
        {"of two fresh answers, one of an address seen reading lately last, though handed back first",
         atCap(8, 8),
         {fresh(1, now - 5s, now - 1s), fresh(1, now - 10ms)},
         1},
        {"of two fresh answers of addresses seen reading lately, the one handed back least recently",
         atCap(8, 8),
         {fresh(1, now - 2s, now - 1s), fresh(1, now - 3s, now - 9s)},
         1},
        {"an address seen reading longer ago than an answer stays fresh, before its hand-back, counts as "
         "never seen",
         atCap(8, 8),
         {fresh(1, now - 3s, now - 3s - freshFor - 1ms), fresh(1, now - 1s)},
         0},
        {"a download's tail read to its end as it was handed back: a reader",
         atCap(8, 8),
         {tailReadToItsEnd(1, now), fresh(1, now - 5s)},
         1},
        // Paused since, within its limit: after every connection of an address not seen reading lately,
        // and among the readers by its last read.
        {"a download's tail read to its end, paused since past the time an answer stays fresh, after a fresh "
         "answer",
         atCap(8, 8),
         {tailReadToItsEnd(1, now - 30s), fresh(1, now - 10ms)},
         1},
        {"a download's tail read to its end, paused since, after one holding no answer",
         atCap(8, 8),
         {tailReadToItsEnd(1, now - 30s), noAnswer(1, now + 5s)},
         1},
        {"a download's tail read to its end, paused since, after one seen reading once",
         atCap(8, 8),
         {tailReadToItsEnd(1, now - 30s), readOnce(1, now - 10ms)},
         1},
        {"a download's tail read to its end, paused since, before a reader seen reading later",
         atCap(8, 8),
         {reader(1, now - 1s), tailReadToItsEnd(1, now - 30s)},
         1},
        // Holding no answer, of an address seen reading lately: after the fresh answers of the others,
        // before its own kind's.
        {"holding no answer of an address seen reading lately, after a fresh answer of one not seen so",
         atCap(8, 8),
         {noAnswer(1, now + 5s, now - 1s), fresh(1, now - 10ms)},
         1},
        {"holding no answer of an address seen reading lately, before a fresh answer of one seen so",
         atCap(8, 8),
         {fresh(1, now - 9s, now - 1s), noAnswer(1, now + 5s, now - 9s)},
         1},
        {"holding no answer of an address seen reading lately, after one of an address not seen so",
         atCap(8, 8),
         {noAnswer(1, now + 1s, now - 1s), noAnswer(1, now + 5s)},
         1},
        {"of two holding no answer of addresses seen reading lately, the one nearest its deadline",
         atCap(8, 8),
         {noAnswer(1, now + 5s, now - 1s), noAnswer(1, now + 3s, now - 9s)},
         1},
        {"holding no answer of an address seen reading lately, after one untaken since its hold",
         atCap(8, 8),
         {noAnswer(1, now + 1ms, now - 1s), untakenSinceHeld(1)},
         1},
        {"holding no answer of an address seen reading lately, before a reader",
         atCap(8, 8),
         {reader(1, now - 50s), noAnswer(1, now + 5s, now - 1s)},
         1},
        {"holding no answer of an address seen reading longer ago than an answer stays fresh, as never seen",
         atCap(8, 8),
         {fresh(1, now - 9s), noAnswer(1, now + 5s, now - freshFor - 1ms)},
         1},
        // Asking again with its clock kept: untaken past the first take's second.
        {"its clock kept past the first take's second", atCap(8, 8), {noAnswer(1), askedAgain(1, now - 1100ms)}, 1},
        {"its clock kept for exactly a second: fresh", atCap(8, 8), {askedAgain(1, now - 1s), noAnswer(1)}, 1},
        {"its clock kept within the first take's second: fresh",
         atCap(8, 8),
         {askedAgain(1, now - 500ms), fresh(1, now - 9s)},
         1},
        {"its clock kept past the first take's second, seen reading again before: untaken",
         atCap(8, 8),
         {noAnswer(1), seenReading(askedAgain(1, now - 1100ms), 2, now - 1100ms)},
         1},
        // A kept-alive answer being read.
        {"untaken since its hand-back, its clock kept past the first take's second: untaken",
         atCap(8, 8),
         {noAnswer(1), beingRead(1, now - 3s, now - 500ms, now - 1500ms)},
         1},
        {"untaken since its hand-back: fresh",
         atCap(8, 8),
         {beingRead(1, now - 3s, now - 5s, now - 5s), noAnswer(1)},
         1},
        {"untaken since its hand-back past the time an answer stays fresh: untaken",
         atCap(8, 8),
         {noAnswer(1), beingRead(1, now - 13s, now - 11s, now - 11s)},
         1},
        {"seen reading again since its hand-back, however long ago: a reader",
         atCap(8, 8),
         {beingRead(1, now - 5s, now - 6s, now - 5s, 2), fresh(1, now - 1s)},
         1},
        {"being read, as readers are, by its last read",
         atCap(8, 8),
         {reader(1, now - 2s), beingRead(1, now - 3s, now - 4s, now - 3s, 2)},
         1},
        {"taken since its hand-back but never seen reading: fresh",
         atCap(8, 8),
         {beingRead(1, now - 1s, now - 2s, now - 1s), noAnswer(1)},
         1},

        // Seen reading once since its hand-back and not again: after the connections of its tier that
        // hold no answer and the fresh answers of its tier, before every connection of an address
        // seen reading lately.
        {"seen reading once, after one of its tier holding no answer",
         atCap(8, 8),
         {readOnce(1, now - 9s), noAnswer(1, now + 5s)},
         1},
        {"seen reading once, after a fresh answer of its tier handed back later",
         atCap(8, 8),
         {readOnce(1, now - 9s), fresh(1, now - 10ms)},
         1},
        {"seen reading once, before a fresh answer of an address seen reading lately",
         atCap(8, 8),
         {fresh(1, now - 9s, now - 1s), readOnce(1, now - 10ms)},
         1},
        {"seen reading once, before one of an address seen reading lately holding no answer",
         atCap(8, 8),
         {noAnswer(1, now + 1ms, now - 1s), readOnce(1, now - 10ms)},
         1},
        {"seen reading once, before a reader", atCap(8, 8), {reader(1, now - 9s), readOnce(1, now - 10ms)}, 1},
        {"seen reading once, of an address seen reading lately, after a fresh answer of one not seen so",
         atCap(8, 8),
         {readOnce(1, now - 10ms, now - 1s), fresh(1, now - 10ms)},
         1},
        // An answer handed back while its address was seen reading lately keeps its address's place
        // past the time, as the address's next answers do while its clients are seen reading once.
        {"fresh, handed back while its address was seen reading lately, after a fresh answer of one "
         "never seen so",
         atCap(8, 8),
         {fresh(1, now - 3s, now - 12s), fresh(1, now - 10ms)},
         1},
        {"seen reading once, handed back while its address was seen reading lately, after one seen "
         "since of an address never seen so",
         atCap(8, 8),
         {readOnce(1, now - 5s, now - 12s, now - 6s), readOnce(1, now - 10ms)},
         1},
        {"holding no answer, its address seen reading only before the time",
         atCap(8, 8),
         {fresh(1, now - 10ms), noAnswer(1, now + 1ms, now - freshFor - 1ms)},
         1},
        {"of two seen reading once, the one seen least recently",
         atCap(8, 8),
         {readOnce(1, now - 1s), readOnce(1, now - 2s)},
         1},
        {"seen reading once, then untaken past the time an answer stays fresh: untaken",
         atCap(8, 8),
         {noAnswer(1, now + 1ms), readOnce(1, now - freshFor - 1ms, {}, now - freshFor - 2s)},
         1},

        // An address past its part of the connections, more than a browser opens: one of its own goes,
        // whatever its class. Its part at cap 8 with 2 addresses is 4; a browser opens 2 at cap 8.
        {"far past its part, its reader before another's never-reader",
         atCap(8, 2),
         {untakenSinceHeld(3), reader(5, now)},
         1},
        {"far past its part, its own in the order",
         atCap(8, 2),
         {reader(5, now - 9s), noAnswer(5), untakenSinceHeld(5)},
         2},
        {"far past its part, its idle one before its reader", atCap(8, 2), {reader(5, now - 9s), noAnswer(5)}, 1},
        {"far past its part, its fresh answer before its reader",
         atCap(8, 2),
         {reader(5, now - 9s), fresh(5, now - 10ms)},
         1},
        {"far past its part, a connection past its limit still first",
         atCap(8, 2),
         {reader(5, now), pastLimit(3, now - 1s)},
         1},
        {"of two far past their part, the one holding most", atCap(16, 3), {noAnswer(6), reader(7, now)}, 1},
        // Not far past: the order alone decides.
        {"at its part exactly, the newcomer not counted", atCap(9, 3), {reader(3, now), noAnswer(1)}, 1},
        {"past its part within what a browser opens", atCap(8, 8), {reader(2, now), noAnswer(1)}, 1},
        {"past its part with as many as a browser opens at 512", atCap(512, 100), {reader(8, now), noAnswer(1)}, 1},
        {"past its part with more than a browser opens at 512", atCap(512, 100), {reader(9, now), noAnswer(1)}, 0},
        {"under its part however many it holds", atCap(512, 2), {reader(200, now), noAnswer(1)}, 1},

        // Readers whose last takes share a step: of an address past its part first, the one holding
        // most first. At 512 with 100 addresses a part is 5.12, and a browser opens 8.
        {"a tie: of an address past its part", atCap(512, 100), {reader(1, now - 990ms), reader(6, now - 910ms)}, 1},
        {"a tie: of the address holding most", atCap(512, 100), {reader(6, now - 990ms), reader(7, now - 910ms)}, 1},
        {"an earlier step goes first, whatever its address",
         atCap(512, 100),
         {reader(7, now - 910ms), reader(1, now - 1010ms)},
         1},
        {"no tie among never-readers: the one taken least recently",
         atCap(512, 100),
         {untakenSinceHeld(7, now - 16010ms), untakenSinceHeld(1, now - 16050ms)},
         1},

        // Past the budget only held connections may go; a part is the budget over the addresses that
        // hold any held bytes: 100 over 2 here.
        {"past the budget, a held reader before what holds no held bytes",
         pastBudget(100, 2),
         {noAnswer(10), beingRead(10, now - 9s, now - 5s, now - 5s), reader(10)},
         2},
        {"past the budget, none held",
         pastBudget(100, 2),
         {noAnswer(10), beingRead(10, now - 9s, now - 5s, now - 5s)},
         std::nullopt},
        {"past the budget, past its limit first", pastBudget(100, 2), {untakenSinceHeld(60), pastLimit(40, now)}, 1},
        {"past the budget, never-readers of an address past its part first",
         pastBudget(100, 2),
         {untakenSinceHeld(40, now - 19s), untakenSinceHeld(60, now - 16s)},
         1},
        {"past the budget, a never-reader under its part before a fresh answer past it",
         pastBudget(100, 2),
         {fresh(60, now - 9s), untakenSinceHeld(40)},
         1},
        {"past the budget, a fresh answer under its part before a reader past it",
         pastBudget(100, 2),
         {reader(60, now - 5s), fresh(40, now)},
         1},
        {"past the budget, fresh answers of an address past its part first",
         pastBudget(100, 2),
         {fresh(40, now - 9s), fresh(60, now - 1s)},
         1},
        {"past the budget, readers by their last take, whatever their part",
         pastBudget(100, 2),
         {reader(60, now - 1s), reader(40, now - 5s)},
         1},
        {"past the budget, a tie: of the address holding most of the bytes",
         pastBudget(100, 3),
         {reader(15, now - 950ms), reader(40, now - 910ms), reader(45, now - 960ms)},
         2},
        {"past the budget, a tail read to its end and untaken since past the time an answer stays fresh, "
         "before a fresh tail its client takes on",
         pastBudget(100, 2),
         {held(40, now - 100ms, now - 20s, now - 100ms), tailReadToItsEnd(60, now - 11s)},
         1},
        {"past the budget, no address is far past its part", pastBudget(100, 2), {untakenSinceHeld(1), reader(99)}, 0},

        // Past the budget, the held answers whose client took no more than its kernel alone go first, in
        // the order above; then the others by their last take, whatever they were seen reading.
        {"past the budget, one that took no more than its kernel alone, before one that took more though "
         "untaken longer",
         pastBudget(100, 2),
         {tookPastKernel(untakenSinceHeld(40, now - 60s)), reader(40, now - 1s)},
         1},
        {"past the budget, past its limit before one that took no more than its kernel alone",
         pastBudget(100, 2),
         {fresh(40, now - 1s), tookPastKernel(pastLimit(40, now - 1s))},
         1},
        // A tail read past its hand-back, then once more after it stood untaken, against a download
        // read at full speed through a large buffer and then slowly: no sign seen yet.
        {"past the budget, a tail that read once more long ago, before a fresh one taken on",
         pastBudget(100, 2),
         {tookPastKernel(fresh(40, now - 500ms)),
          tookPastKernel(seenReading(held(40, now - 12s, now - 50s, now - 12s), 400, now - 12s))},
         1},
        {"past the budget, a tail untaken since its hand-back counts from there, after one taken before it",
         pastBudget(100, 2),
         {tookPastKernel(held(40, now - 10s, now - 30s, now - 10s)),
          tookPastKernel(held(40, now - 20s, now - 5s, now - 5s))},
         0},
        {"past the budget, a reader between two reopenings of its window, after a tail untaken longer",
         pastBudget(100, 2),
         {tookPastKernel(seenReading(held(40, now - 12s, now - 40s, now - 12s), 2, now - 12s)),
          tookPastKernel(tailReadToItsEnd(40, now - 13s))},
         1},
        // Tails kept taking a segment a second: each a window reopened, a reader seen lately.
        {"past the budget, one-window answers before tails taken a segment a second and a reader's tail",
         pastBudget(100, 3),
         {tookPastKernel(reader(30, now - 200ms)), tookPastKernel(reader(30, now - 300ms)),
          tookPastKernel(reader(30, now - 4s)), fresh(10, now - 100ms)},
         3},
        {"past the budget, taken in the same step: of the address past its part, holding most first",
         pastBudget(100, 3),
         {tookPastKernel(reader(15, now - 1950ms)), tookPastKernel(reader(40, now - 1910ms)),
          tookPastKernel(reader(45, now - 1960ms))},
         2},
        {"past the budget, taken in an earlier step, whatever its address",
         pastBudget(100, 3),
         {tookPastKernel(reader(45, now - 1910ms)), tookPastKernel(reader(15, now - 2010ms))},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GiveWay::choose(c.candidates, c.room), c.goes);
    }
}

// The kind a candidate is of as it goes, which the server counts. A room weighs by a step and a
// freshness it is built with, never 0: a step of 0 would divide by zero at the first reader.
TEST(GiveWay, NamesEachCandidatesKindAndWeighsNoRoomWithoutItsStepAndFreshness) {
    const struct {
        const char* name;
        Candidate candidate;
        Kind kind;
        Need need = Need::Connection;
    } cases[] = {
        {"past its limit", pastLimit(1, now - 1s), Kind::PastLimit},
        {"untaken past the time an answer stays fresh", untakenSinceHeld(1), Kind::Untaken},
        {"holding no answer", noAnswer(1), Kind::NoAnswer},
        {"seen reading once", readOnce(1, now - 1s), Kind::ReadOnce},
        {"untaken since its hand-back", fresh(1, now - 1s), Kind::Fresh},
        {"seen reading again", reader(1), Kind::Reading},
        {"seen reading again, then still for five minutes", reader(1, now - 300s), Kind::Reading},
        {"a tail read to its end, untaken since its hand-back as long as an answer stays fresh",
         tailReadToItsEnd(1, now - freshFor), Kind::Reading},
        {"a tail read to its end, untaken since its hand-back past the time an answer stays fresh",
         tailReadToItsEnd(1, now - freshFor - 1ms), Kind::Reading},
        {"a tail read to its end, untaken since its hand-back past the time an answer stays fresh, past the "
         "budget",
         tailReadToItsEnd(1, now - freshFor - 1ms), Kind::Untaken, Need::HeldBytes},
        {"a reader asking again, its clock kept past the first take's second",
         seenReading(askedAgain(1, now - 1100ms), 2, now - 1100ms), Kind::Untaken},
        {"a reader asking again, its clock kept within the first take's second",
         seenReading(askedAgain(1, now - 900ms), 2, now - 900ms), Kind::Reading},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room = atCap(8, 8);
        room.need = c.need;
        EXPECT_EQ(GiveWay::kindOf(c.candidate, room), c.kind);
    }
    EXPECT_THROW(Room(Need::Connection, 8, now, 0ms, freshFor), std::invalid_argument);
    EXPECT_THROW(Room(Need::HeldBytes, 8, now, 100ms, 0ms), std::invalid_argument);
}

}  // namespace

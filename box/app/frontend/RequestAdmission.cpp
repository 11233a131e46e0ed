/*
 * Keeps one set of counts per client address and one for all, changed together under _mutex.
 * enqueue() adds a request to its address's share, next_() turns the oldest into a Ticket, and the
 * ticket's end, expire() or stop() takes the counts back. An address stands in _turns exactly once
 * while it has a request waiting, and its share stays in the map while it holds anything, so
 * _shares.at() finds each address it is asked for. A ticket points back to its RequestAdmission,
 * which must outlive it.
 */
#include "frontend/RequestAdmission.h"

#include <algorithm>
#include <utility>

RequestAdmission::Ticket::Ticket(RequestAdmission& owner, Id id, std::string address, bool slow)
    : _owner(&owner), _id(id), _address(std::move(address)), _slow(slow) {}

// The source loses its owner, so its destructor gives nothing back. next_() and take() move
// tickets with _mutex held, and a source that kept its owner would lock it again.
RequestAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : _owner(std::exchange(other._owner, nullptr)),
      _id(other._id),
      _address(std::move(other._address)),
      _slow(other._slow) {}

RequestAdmission::Ticket& RequestAdmission::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The share held so far goes back before it is overwritten, or its counts would stay
        // taken.
        release_();
        _owner = std::exchange(other._owner, nullptr);
        _id = other._id;
        _address = std::move(other._address);
        _slow = other._slow;
    }
    return *this;
}

RequestAdmission::Ticket::~Ticket() {
    release_();
}

void RequestAdmission::Ticket::release_() {
    if (_owner != nullptr) std::exchange(_owner, nullptr)->release_(_address, _slow);
}

RequestAdmission::RequestAdmission(Limits limits) : _limits(limits) {}

RequestAdmission::Verdict RequestAdmission::enqueue(Id id, const std::string& address, bool slow,
                                                    Clock::time_point now) {
    const std::lock_guard lock(_mutex);
    if (_stopped || _waiting >= _limits.waiting) return Verdict::Busy;
    const auto found = _shares.find(address);
    // With 10 waiting and 6 in hand an address is at the default 16 and refused. The checks come
    // before _shares[address] creates an entry, so a refusal leaves no idle share behind.
    if (found != _shares.end() && found->second.waiting.size() + found->second.inHand >= _limits.admittedPerAddress) {
        return Verdict::Busy;
    }
    if (slow && (_slow >= _limits.slow || (found != _shares.end() && found->second.slow >= _limits.slowPerAddress))) {
        return Verdict::SlowBusy;
    }
    Share& share = _shares[address];
    // Tested before the push: an address with a request already waiting is in _turns and must not
    // be listed twice.
    if (share.waiting.empty()) _turns.push_back(address);
    share.waiting.push_back({id, slow, now});
    ++_waiting;
    if (slow) {
        ++share.slow;
        ++_slow;
    }
    _servable.notify_one();
    return Verdict::Queued;
}

std::optional<RequestAdmission::Ticket> RequestAdmission::tryTake() {
    const std::lock_guard lock(_mutex);
    return next_();
}

std::optional<RequestAdmission::Ticket> RequestAdmission::take() {
    std::unique_lock lock(_mutex);
    std::optional<Ticket> ticket;
    // The predicate itself takes the request under the lock, so no other worker can get it between
    // the wake-up and the return.
    _servable.wait(lock, [&] { return _stopped || (ticket = next_()).has_value(); });
    return ticket;
}

// With A1, A2 and A3 waiting and then B1, tickets come out as A1, B1, A2, A3. An address at
// inHandPerAddress is passed over but keeps its place. The slow counts stay, as a slow slot covers
// waiting and in hand alike.
std::optional<RequestAdmission::Ticket> RequestAdmission::next_() {
    for (auto turn = _turns.begin(); turn != _turns.end(); ++turn) {
        Share& share = _shares.at(*turn);
        if (share.inHand >= _limits.inHandPerAddress) continue;
        const Waiting oldest = share.waiting.front();
        share.waiting.pop_front();
        --_waiting;
        ++share.inHand;
        ++_inHand;
        std::string address = std::move(*turn);
        _turns.erase(turn);
        // Its next request waits for one of every other address that has one waiting.
        if (!share.waiting.empty()) _turns.push_back(address);
        return Ticket(*this, oldest.id, std::move(address), oldest.slow);
    }
    return std::nullopt;
}

std::vector<RequestAdmission::Id> RequestAdmission::expire(Clock::time_point now) {
    const std::lock_guard lock(_mutex);
    std::vector<Id> expired;
    for (auto turn = _turns.begin(); turn != _turns.end();) {
        // A copy, since erasing the turn destroys the string that forgetIfIdle_() still needs.
        const std::string address = *turn;
        Share& share = _shares.at(address);
        while (!share.waiting.empty() && now - share.waiting.front().since >= _limits.longestWait) {
            expired.push_back(share.waiting.front().id);
            drop_(share, share.waiting.front());
            share.waiting.pop_front();
        }
        if (!share.waiting.empty()) {
            ++turn;
            continue;
        }
        turn = _turns.erase(turn);
        forgetIfIdle_(address);
    }
    return expired;
}

void RequestAdmission::stop() {
    const std::lock_guard lock(_mutex);
    _stopped = true;
    for (const std::string& address : _turns) {
        Share& share = _shares.at(address);
        for (const Waiting& waiting : share.waiting) drop_(share, waiting);
        share.waiting.clear();
    }
    // Shares with tickets in hand stay in the map, where release_() looks them up later.
    for (const std::string& address : std::exchange(_turns, {})) forgetIfIdle_(address);
    _servable.notify_all();
}

void RequestAdmission::release_(const std::string& address, bool slow) {
    const std::lock_guard lock(_mutex);
    Share& share = _shares.at(address);
    --share.inHand;
    --_inHand;
    if (slow) {
        --share.slow;
        --_slow;
    }
    // Comes after the counts, as it may erase the share and leave the reference dangling.
    forgetIfIdle_(address);
    // A request of the same address may have waited for this share.
    _servable.notify_one();
}

void RequestAdmission::drop_(Share& share, const Waiting& waiting) {
    --_waiting;
    if (waiting.slow) {
        --share.slow;
        --_slow;
    }
}

void RequestAdmission::forgetIfIdle_(const std::string& address) {
    const auto found = _shares.find(address);
    if (found == _shares.end()) return;
    const Share& share = found->second;
    if (share.waiting.empty() && share.inHand == 0 && share.slow == 0) _shares.erase(found);
}

RequestAdmission::Counts RequestAdmission::counts() const {
    const std::lock_guard lock(_mutex);
    return {_waiting, _inHand, _slow, _shares.size()};
}

RequestAdmission::Counts RequestAdmission::countsOf(const std::string& address) const {
    const std::lock_guard lock(_mutex);
    const auto found = _shares.find(address);
    if (found == _shares.end()) return {};
    const Share& share = found->second;
    return {share.waiting.size(), share.inHand, share.slow, 1};
}

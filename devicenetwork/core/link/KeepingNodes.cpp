/*
 * Tracks whether any complete node is kept, since when and, if none is, why. If node A completes
 * at 10 and B at 12, the hold dates from 10, even after A goes; it ends when B goes too or when
 * the stream begins again.
 */
#include <kestrovanix/devicenetwork/link/KeepingNodes.h>

#include <utility>

namespace Kestrovanix::DeviceNetwork {

KeepingNodes::KeepingNodes(Clock clock) : _clock(std::move(clock)), _since(_clock().time_since_epoch().count()) {}

void KeepingNodes::onStreamBegunAgain() {
    std::lock_guard lock(_mutex);
    ++_streamStarts;
    _keeping.clear();
    _holdNone_(Cause::StreamBegunAgain);
}

void KeepingNodes::onComplete(const void* node, uint32_t streamStarts) {
    std::lock_guard lock(_mutex);
    // A node set up before the stream last began again completes too late to count: with the count
    // now at 3, a completion carrying 2 is ignored.
    if (streamStarts != _streamStarts.load()) return;
    _keeping.push_back(node);
    if (_keeping.size() > 1) return;
    _since = _clock().time_since_epoch().count();
    _kept = true;
}

void KeepingNodes::onGone(const void* node) {
    std::lock_guard lock(_mutex);
    if (std::erase(_keeping, node) == 0 || !_keeping.empty()) return;
    _holdNone_(Cause::LastNodeWent);
}

void KeepingNodes::_holdNone_(Cause cause) {
    _cause = cause;
    _since = _clock().time_since_epoch().count();
    _kept = false;
}

KeepingNodes::Hold KeepingNodes::hold() const {
    Hold hold;
    hold.kept = _kept.load();
    hold.since = TimePoint(TimePoint::duration(_since.load()));
    hold.cause = _cause.load();
    return hold;
}

}  // namespace Kestrovanix::DeviceNetwork

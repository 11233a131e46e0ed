/*
 * Collects what the host side saw, in order, and lets other threads wait until the log meets a
 * condition. A mutex guards the list, and add() wakes the waiters after storing a message.
 */
#include "kestrovanix/sim/HostLog.h"

#include <algorithm>

namespace Kestrovanix::Sim {

std::string HostMessage::describe() const {
    switch (kind) {
        case Kind::LinkUp:
            return "link up";
        case Kind::LinkDown:
            return "link down";
        case Kind::ZeroLength:
            return "zero-length transfer";
        case Kind::Clock:
            return "clock " + hex(payload);
        case Kind::ProtocolError:
            return "protocol error: " + text;
        case Kind::Block:
            break;
    }
    std::string name =
        stream <= ServiceId::Last ? serviceName(stream) : "packet " + std::to_string(stream - FirstDataStream);
    return "node " + std::to_string(node) + " " + name + " [" + hex(payload) + "]";
}

void HostLog::add(HostMessage message) {
    // Runs before the message is stored and without the lock, so the observer may call snapshot()
    // but will not find this message there.
    if (observer_) observer_(message);
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    changed_.notify_all();
}

HostLog::Messages HostLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void HostLog::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

bool HostLog::waitFor(const Predicate& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate sees the whole log, including messages from before the call, and runs with the
    // mutex held: it must not call the log's own methods.
    return changed_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

size_t countIf(const HostLog::Messages& log, const std::function<bool(const HostMessage&)>& match) {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), match));
}

}  // namespace Kestrovanix::Sim

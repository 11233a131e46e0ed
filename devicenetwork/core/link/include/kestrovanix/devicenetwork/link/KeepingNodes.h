#pragma once
// Which complete nodes keep a link through its set-up bound, and since when it has held none.
// A node keeps its link from the moment it is complete (listed by the registry) until it goes,
// unless the tracker began its stream again (a Bind for a node that exists) after the node's own
// Bind was taken: the tracker then answers that node no more, whatever the node list shows.
//
// The link's read thread (and its reset) and the registry's loading thread report, completions
// and departures under the registry's devicesMutex, so that the node list never shows what the
// link does not know yet; the network reads it under its list lock, where no node or registry
// lock may be taken, so reading takes no lock at all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class KeepingNodes {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // What began a time without a keeping node.
    enum class Cause : uint8_t { Start, LastNodeWent, StreamBegunAgain };

    struct Hold {
        bool kept = false;  // a complete node keeps the link now
        // Kept: since when without a break; else since when none has.
        TimePoint since;
        Cause cause = Cause::Start;  // when not kept
    };

    // The link starts now, holding no node.
    explicit KeepingNodes(Clock clock);
    KeepingNodes(const KeepingNodes&) = delete;
    KeepingNodes& operator=(const KeepingNodes&) = delete;

    // The tracker's stream starts so far on this link, to be kept with a node whose Bind is taken.
    uint32_t streamStarts() const { return _streamStarts.load(); }
    // A Bind for a node that exists: the tracker began its stream again.
    void onStreamBegunAgain();
    // A node is complete; streamStarts is what its Bind saw. node only names it.
    void onComplete(const void* node, uint32_t streamStarts);
    // A node left the registry.
    void onGone(const void* node);

    Hold hold() const;

private:
    // Under _mutex: the link holds no keeping node from now on.
    void _holdNone_(Cause cause);

    const Clock _clock;
    std::mutex _mutex;  // guards _keeping and orders the writers; a leaf lock, after devicesMutex
    std::vector<const void*> _keeping;
    // Read without the lock. since is stored before kept changes, so a reader that sees kept
    // change also sees the time it changed at.
    std::atomic<uint32_t> _streamStarts{0};
    std::atomic<bool> _kept{false};
    std::atomic<TimePoint::rep> _since;
    std::atomic<Cause> _cause{Cause::Start};
};

}  // namespace Kestrovanix::DeviceNetwork

#include "recorder/TrackingRecording.h"

#include <utility>

namespace Kestrovanix {

TrackingRecording::TrackingRecording(TrackerSettings settings, std::shared_ptr<const TrackingSampleRing> ring,
                                     std::size_t head, std::size_t count)
    : _settings(std::move(settings)), _ring(std::move(ring)), _head(head), _count(count) {
    if (_ring) _ring->readers.fetch_add(1, std::memory_order_relaxed);
}

TrackingRecording::~TrackingRecording() {
    // Releases this view's reads to the recorder's next start, which may then write the ring.
    if (_ring) _ring->readers.fetch_sub(1, std::memory_order_release);
}

TrackingDump TrackingRecording::toDump() const {
    TrackingDump dump{_settings, {}};
    dump.timestamps.reserve(_count);
    for (std::size_t i = 0; i < _count; ++i) dump.timestamps.push_back((*this)[i]);
    return dump;
}

}  // namespace Kestrovanix

#pragma once

#include "recorder/TrackingDump.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace Kestrovanix {

// The samples of one recording: a ring of fixed size, written by the sender's thread.
struct TrackingSampleRing {
    explicit TrackingSampleRing(std::size_t capacity) : samples(capacity) {}

    std::vector<TrackingTimestamp> samples;
    // The views that hold this ring, each counted in under the recorder's lock; the recorder
    // writes into the ring again only while none does.
    mutable std::atomic<int> readers{0};
};

// A recording as its readers share it (TrackingDataRecorder::getRecording): its samples, oldest
// first, and the tracker settings in force when it was handed out.
//
// Nothing in it changes while it is held: the recorder appends nothing once a recording has
// stopped, and a later start records into a new ring while any view holds the old one. A view of
// a stopped recording shares the recorder's ring, so concurrent readers cost no copy each; a view
// taken while recording holds a copy of the samples so far. Any number of threads may read one
// view at once, and a view may outlive the recorder.
class TrackingRecording {
public:
    // ring may be empty when count is 0. head is the oldest sample's index in the ring.
    TrackingRecording(TrackerSettings settings, std::shared_ptr<const TrackingSampleRing> ring, std::size_t head,
                      std::size_t count);
    ~TrackingRecording();
    TrackingRecording(const TrackingRecording&) = delete;
    TrackingRecording& operator=(const TrackingRecording&) = delete;

    const TrackerSettings& settings() const { return _settings; }
    std::size_t size() const { return _count; }
    // Oldest first; index below size().
    const TrackingTimestamp& operator[](std::size_t index) const {
        return _ring->samples[(_head + index) % _ring->samples.size()];
    }
    // A copy, independent of the recorder and of this view.
    TrackingDump toDump() const;

private:
    const TrackerSettings _settings;
    const std::shared_ptr<const TrackingSampleRing> _ring;
    const std::size_t _head;
    const std::size_t _count;
};

}  // namespace Kestrovanix

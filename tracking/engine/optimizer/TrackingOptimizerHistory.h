#pragma once

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/ITrackingOptimizerHistory.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/KestrovanixCorporateClock.h>
#include <kestrovanix/tracking/OptimizerState.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Kestrovanix::Zyl::Tracking {

struct TrackingOptimizerHistoryFrame {
    KestrovanixCorporateClock::time_point time;
    std::vector<HistoryRay> rays;          // in the order the tracker reported them
    KestrovanixMath::vector<float, 3> up;  // measured up, tracker frame
    InertialLeap<float> leap;              // from this frame to the next newer one
    HistoryFrameFlags flags = 0;
};

// The distance estimate of one ray of one of the two newest frames.
struct HistoryMarker {
    KestrovanixMath::vector<float, 3> direction;  // unit, tracker frame
    float distance = 0;                           // metres from the tracker frame's origin
    float weight = 0;                             // confidence of distance
};

// The optimizer's sliding window: a ring of the newest frames, the links from each ray to the
// ray of the previous frame that shows the same marker, and the marker identities carried
// along those links. Frame k = 0 is the newest. Slots and estimates keep their storage, so
// once every slot has held its largest frame nothing here allocates. Not synchronised: the
// optimizer's worker is its only writer.
class TrackingOptimizerHistory
    : public InterfaceContract::Implements<TrackingOptimizerHistory, InterfaceContract::InterfacedObject,
                                           ITrackingOptimizerHistory> {
public:
    using vec3 = KestrovanixMath::vector<float, 3>;

    // Rays a frame holds without growing its storage; larger frames grow it once.
    static constexpr std::size_t reservedRays = 64;

    explicit TrackingOptimizerHistory(std::size_t capacity);

    std::size_t maxFrames() const { return _maxFrames; }
    std::size_t numFrames() const { return _numFrames; }
    float defaultDistance() const { return _defaultDistance; }
    const std::vector<HistoryMarker>& newestEstimates() const { return _markerEstimates[0]; }

    // k below numFrames().
    TrackingOptimizerHistoryFrame& getFrame(std::size_t k);
    const TrackingOptimizerHistoryFrame& getFrame(std::size_t k) const;

    // Copies the frame into the next slot; a full window overwrites its oldest frame. Every
    // append is followed by one linkFrameByState before the next.
    void appendFrame(const TrackingOptimizerHistoryFrame& frame);
    // Distance estimates and links of the newest frame from the state; identified rays take
    // their distance from markers (indices the list no longer covers are skipped).
    void linkFrameByState(const OptimizerState& state, std::span<const vec3> markers);
    void linkFrameByState(const OptimizerState& state) { linkFrameByState(state, {}); }
    void spreadMarkerID(std::size_t j);
    void spreadMarkerIDStartingWithFrame2(RayIndex index, MarkerIndex marker);
    // Every ray of the window showing one of the markers gets DroppedMarker.
    void invalidateMarkers(std::span<const MarkerIndex> markers);

    // ITrackingOptimizerHistory
    void getCapacity(std::int32_t& capacity) const;
    void getFramesCount(std::int32_t& count) const;
    void getFrameRaysAt(std::int32_t k, std::vector<HistoryRay>& rays) const;
    void getInertialUpAt(std::int32_t k, vec3& up) const;
    void getInertialLeapAt(std::int32_t k, InertialLeap<float>& leap) const;
    void getFrameFlagsAt(std::int32_t k, HistoryFrameFlags& flags) const;

private:
    std::size_t slotOf(std::size_t k) const { return (_head + _maxFrames - k - 1) % _maxFrames; }
    const TrackingOptimizerHistoryFrame& checkedFrame(std::int32_t k) const;
    void estimateDistances(const OptimizerState& state, std::span<const vec3> markers);
    void predictPreviousEstimates(const OptimizerState& state);
    void linkToPreviousFrame();

    std::vector<TrackingOptimizerHistoryFrame> _frames;
    std::size_t _head = 0;
    std::size_t _maxFrames;
    std::size_t _numFrames = 0;
    std::vector<HistoryMarker> _markerEstimates[2];  // newest frame, the one before
    float _defaultDistance = 2.0f;
};

}  // namespace Kestrovanix::Zyl::Tracking

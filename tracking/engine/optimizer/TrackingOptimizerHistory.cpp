/*
 * Keeps a ring of recent tracking frames and joins rays of the newest frame to rays of the one
 * before that show the same marker. appendFrame fills the next slot, then linkFrameByState
 * estimates a distance for each new ray, moves the earlier estimates into the newest view and
 * pairs rays whose points nearly meet. A pair passes its marker identity along the link, forwards
 * to the newest ray or backwards through the window. The two estimate buffers must stay in step
 * with frames 0 and 1, which is why appends and link calls alternate.
 */
#include "optimizer/TrackingOptimizerHistory.h"

#include <kestrovanix/math/quaternion.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Kestrovanix::Zyl::Tracking {

namespace {

// A distance taken from the marker list outweighs a guessed one by 1000 to 1: blending 2 m known
// with 3 m guessed gives 2.003 / 1.001, about 2.001 m.
constexpr float knownWeight = 1.0f;
constexpr float unknownWeight = 0.001f;
// Two points at the blended distance closer than 0.01 m show the same marker.
constexpr float linkLimit = 1e-4f;

// Values above 0xFFFFFFF0 do not count as list positions. A value that passes must still be
// checked against the list's size.
bool isIndex(MarkerIndex m) {
    return m <= 0xFFFFFFF0u;
}

}  // namespace

TrackingOptimizerHistory::TrackingOptimizerHistory(std::size_t capacity) : _frames(capacity), _maxFrames(capacity) {
    // The slot arithmetic takes remainders by the capacity, so zero cannot be allowed.
    if (capacity == 0) throw std::invalid_argument("capacity: must be at least 1");
    for (TrackingOptimizerHistoryFrame& frame : _frames) frame.rays.reserve(reservedRays);
    for (std::vector<HistoryMarker>& estimates : _markerEstimates) estimates.reserve(reservedRays);
}

// With 32 slots and _head at 5, k = 0 lands in slot 4 and k = 5 wraps round to slot 31.
TrackingOptimizerHistoryFrame& TrackingOptimizerHistory::getFrame(std::size_t k) {
    return _frames[slotOf(k)];
}

const TrackingOptimizerHistoryFrame& TrackingOptimizerHistory::getFrame(std::size_t k) const {
    return _frames[slotOf(k)];
}

void TrackingOptimizerHistory::appendFrame(const TrackingOptimizerHistoryFrame& frame) {
    _frames[_head] = frame;  // copy-assignment keeps the slot's ray storage
    _numFrames = std::min(_maxFrames, _numFrames + 1);
    // Once the ring is full, _head stands on the oldest frame, the one the next append replaces.
    _head = (_head + 1) % _maxFrames;
}

void TrackingOptimizerHistory::linkFrameByState(const OptimizerState& state, std::span<const vec3> markers) {
    // The last call's estimates now belong to frame 1, and the older buffer is reused for the
    // newest rays. A second call for the same frame would put frame 0's own estimates in frame 1's
    // place.
    std::swap(_markerEstimates[0], _markerEstimates[1]);
    _markerEstimates[0].resize(getFrame(0).rays.size());
    estimateDistances(state, markers);
    if (_numFrames <= 1) return;
    predictPreviousEstimates(state);
    linkToPreviousFrame();
}

void TrackingOptimizerHistory::estimateDistances(const OptimizerState& state, std::span<const vec3> markers) {
    const std::vector<HistoryRay>& rays = getFrame(0).rays;
    float sum = 0.0f;
    std::size_t known = 0;
    for (std::size_t j = 0; j < rays.size(); ++j) {
        HistoryMarker& estimate = _markerEstimates[0][j];
        estimate.direction = rays[j].optic.ray;
        const MarkerIndex m = rays[j].marker;
        if (isIndex(m) && m < markers.size()) {
            estimate.distance = KestrovanixMath::norm(markers[m] - state.position);
            estimate.weight = knownWeight;
            sum += estimate.distance;
            ++known;
        } else {
            estimate.distance = _defaultDistance;
            estimate.weight = unknownWeight;
        }
    }
    // Updated after the loop, so this frame's unidentified rays used the earlier mean. Known
    // distances of 1 m and 2 m make 1.5 m the next guess; with no known ray the old guess stays.
    if (known > 0) _defaultDistance = std::clamp(sum / static_cast<float>(known), 0.5f, 5.0f);
}

// The previous frame's estimates seen from the newest frame: turned back by the previous
// frame's leap and moved by the distance travelled, in the tracker frame.
void TrackingOptimizerHistory::predictPreviousEstimates(const OptimizerState& state) {
    const InertialLeap<float>& leap = getFrame(1).leap;
    const vec3 travelled = KestrovanixMath::mul(KestrovanixMath::inverse(state.rotation), state.velocity) * leap.dt;
    // rotationMatrix(dq) turns like mul(conj(dq), .) for dq taken as a unit quaternion.
    const KestrovanixMath::matrix<float, 3, 3> back = KestrovanixMath::rotationMatrix(leap.dq);
    for (HistoryMarker& estimate : _markerEstimates[1]) {
        const vec3 X = (back * estimate.direction) * estimate.distance - travelled;
        estimate.distance = KestrovanixMath::norm(X);
        estimate.direction = X / estimate.distance;
    }
}

// Each ray takes the first earlier ray that fits, in reported order, not the nearest. The cursor
// moves on only when the ray it stands on is taken, so rays skipped by a match further along stay
// open to later rays.
void TrackingOptimizerHistory::linkToPreviousFrame() {
    std::vector<HistoryRay>& rays = getFrame(0).rays;
    const std::vector<HistoryMarker>& previous = _markerEstimates[1];
    std::size_t cursor = 0;
    for (std::size_t j = 0; j < rays.size() && cursor < previous.size(); ++j) {
        HistoryMarker& estimate = _markerEstimates[0][j];
        for (std::size_t k = cursor; k < previous.size(); ++k) {
            const HistoryMarker& other = previous[k];
            const float P = (other.distance * other.weight + estimate.weight * estimate.distance) /
                            (other.weight + estimate.weight);
            // At 2 m the unit directions may differ by just under 0.005. The negated test also
            // turns away NaN.
            if (!(P * P * KestrovanixMath::squaredNorm(estimate.direction - other.direction) < linkLimit)) continue;
            rays[j].previousRay = static_cast<RayIndex>(k);
            spreadMarkerID(j);
            estimate.distance = P;
            // Confidence fades by 1% per link: 1.0 becomes 0.99, then about 0.98 if the next ray
            // is unidentified too, and it stops at the weight of a guess.
            estimate.weight = std::max(std::max(other.weight, estimate.weight) * 0.99f, unknownWeight);
            if (k == cursor) ++cursor;
            break;
        }
    }
}

void TrackingOptimizerHistory::spreadMarkerID(std::size_t j) {
    HistoryRay& cur = getFrame(0).rays[j];
    if (cur.previousRay == NoRay || _numFrames < 2) return;
    std::vector<HistoryRay>& previousRays = getFrame(1).rays;
    if (cur.previousRay >= previousRays.size()) return;
    HistoryRay& prev = previousRays[cur.previousRay];
    if (cur.marker == Environment::NoMarker) {
        if (prev.marker == Environment::NoMarker) return;
        cur.marker = prev.marker;
        cur.markerConfirmed = prev.markerConfirmed;
        return;
    }
    if (prev.marker != Environment::NoMarker) {
        if (cur.marker == prev.marker) {
            // Between equal identities, confirmation passes only towards the newer ray.
            cur.markerConfirmed = cur.markerConfirmed || prev.markerConfirmed;
            return;
        }
        // When the identities differ, the newer one wins only if it is confirmed and the earlier
        // one is not; otherwise both rays keep their own.
        if (!cur.markerConfirmed || prev.markerConfirmed) return;
    }
    prev.marker = cur.marker;
    prev.markerConfirmed = cur.markerConfirmed;
    spreadMarkerIDStartingWithFrame2(prev.previousRay, cur.marker);
}

// index names a ray of frame 2, and previousRay leads one frame older at each step. The walk ends
// at a ray that already carries the marker, at a missing link or at the window's end. It leaves
// markerConfirmed as it was.
void TrackingOptimizerHistory::spreadMarkerIDStartingWithFrame2(RayIndex index, MarkerIndex marker) {
    for (std::size_t i = 2; index != NoRay && i < _numFrames; ++i) {
        std::vector<HistoryRay>& rays = getFrame(i).rays;
        if (index >= rays.size()) return;
        HistoryRay& ray = rays[index];
        if (ray.marker == marker) return;
        index = ray.previousRay;
        ray.marker = marker;
    }
}

void TrackingOptimizerHistory::invalidateMarkers(std::span<const MarkerIndex> markers) {
    if (markers.empty()) return;
    for (std::size_t k = 0; k < _numFrames; ++k) {
        for (HistoryRay& ray : getFrame(k).rays) {
            if (std::find(markers.begin(), markers.end(), ray.marker) != markers.end()) {
                ray.marker = Environment::DroppedMarker;
            }
        }
    }
}

// getFrame does no range check, so a contract caller's k is tested here: with 3 frames held, 0 to
// 2 pass.
const TrackingOptimizerHistoryFrame& TrackingOptimizerHistory::checkedFrame(std::int32_t k) const {
    if (k < 0 || static_cast<std::size_t>(k) >= _numFrames) throw std::invalid_argument("k: out of range");
    return getFrame(static_cast<std::size_t>(k));
}

void TrackingOptimizerHistory::getCapacity(std::int32_t& capacity) const {
    capacity = static_cast<std::int32_t>(_maxFrames);
}

void TrackingOptimizerHistory::getFramesCount(std::int32_t& count) const {
    count = static_cast<std::int32_t>(_numFrames);
}

void TrackingOptimizerHistory::getFrameRaysAt(std::int32_t k, std::vector<HistoryRay>& rays) const {
    rays = checkedFrame(k).rays;
}

void TrackingOptimizerHistory::getInertialUpAt(std::int32_t k, vec3& up) const {
    up = checkedFrame(k).up;
}

void TrackingOptimizerHistory::getInertialLeapAt(std::int32_t k, InertialLeap<float>& leap) const {
    leap = checkedFrame(k).leap;
}

void TrackingOptimizerHistory::getFrameFlagsAt(std::int32_t k, HistoryFrameFlags& flags) const {
    flags = checkedFrame(k).flags;
}

}  // namespace Kestrovanix::Zyl::Tracking

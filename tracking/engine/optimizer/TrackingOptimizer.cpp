/*
 * Queues camera frames and, one batch per iteration, turns them into an updated tracker state.
 * Callers add frames under the mutex; doIteration() copies the waiting ones, identifies their rays
 * against the marker list, links them into the history and refines the state over that window,
 * publishing the result under the mutex again. The matching and solving run without the lock on
 * the history, the batch, the marker list and the scratch vectors, so only one iteration may run
 * at a time. The published state is already carried across the newest frame's leap, ready for the
 * frame that follows.
 */
#include "optimizer/TrackingOptimizer.h"

#include "inertial/ForwardStep.h"

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/tracking/IMutableEnvironment.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace Kestrovanix::Zyl::Tracking {

namespace {

using vec3 = TrackingOptimizer::vec3;
using quat = KestrovanixMath::quaternion<float>;
using InterfaceContract::LongBool;

// From the tracker's position to the camera centre, in tracker coordinates; it has to be rotated
// into the world before use.
const vec3 cameraOffset(0.0f, 0.0f, OptimizerSolveStep::opticsOffset);
// Seconds: its ticks stay far inside 64 bits.
constexpr float largestLeap = 1e6f;

// Tells an index from the reserved values above it. It does not say that the marker list reaches
// that far; sanitize() checks this.
bool isMarkerIndex(MarkerIndex m) {
    return m <= 0xFFFFFFF0u;
}

// Whether a ray has a marker in both lists and they differ.
bool contradicts(std::span<const MarkerIndex> a, std::span<const MarkerIndex> b) {
    // Only rays identified in both lists can disagree: {3, 7} contradicts {3, 8}, while {3, none}
    // does not.
    for (std::size_t j = 0; j < std::min(a.size(), b.size()); ++j) {
        if (isMarkerIndex(a[j]) && isMarkerIndex(b[j]) && a[j] != b[j]) return true;
    }
    return false;
}

// The rotation turning the measured up onto world up. Straight down has no shortest turn: a
// half turn about X is taken.
quat upAlignment(const vec3& up) {
    if (!KestrovanixMath::isFinite(up) || !(1.0f + up.y() > 1e-6f)) return {1.0f, 0.0f, 0.0f, 0.0f};
    return KestrovanixMath::quaternionFromToNn(up, KestrovanixMath::UnitY{});
}

}  // namespace

TrackingOptimizer::TrackingOptimizer(const Environment::IEnvironment& environment, float sphereD)
    : _sphereD(sphereD),
      _environment(environment),
      _history(InterfaceContract::ObjectPtr<TrackingOptimizerHistory>::create(historyCapacity)) {
    _status.state.position = Constants::InitialPositionFor3Dof;
    for (auto* scratch : {&_matchIndices, &_positionIndices}) scratch->reserve(TrackingOptimizerHistory::reservedRays);
    _directions.reserve(TrackingOptimizerHistory::reservedRays);
    LongBool isMutable;
    _environment.isMutable(isMutable);
    // A list that cannot change is read just once, here; updateMutableEnvironment() reads the
    // others.
    if (!isMutable) _environment.getMarkers(_markers);
}

std::uint64_t TrackingOptimizer::countValidMarkers(std::span<const MarkerIndex> markerIndices) {
    return static_cast<std::uint64_t>(std::count_if(markerIndices.begin(), markerIndices.end(), isMarkerIndex));
}

void TrackingOptimizer::getHistory(ITrackingOptimizerHistory& history) const {
    history = _history.as<ITrackingOptimizerHistory>();
}

// publish() converts this duration to ticks and adds it to the frame time; the upper bound amounts
// to 1e13 ticks.
void TrackingOptimizer::checkLeapDuration(float dt) {
    if (!std::isfinite(dt) || dt < 0.0f) throw std::invalid_argument("leap.dt: must be finite and not negative");
    if (dt > largestLeap) throw std::invalid_argument("leap.dt: must be at most 1e6 seconds");
}

// The copy is made under the lock, so state, times and validity belong to the same publish().
OptimizerStatus TrackingOptimizer::getOptimizerStatus() const {
    std::lock_guard lock(_mutex);
    return _status;
}

// The checking entry for raw tick times; the overload it forwards to makes none of these checks
// itself.
void TrackingOptimizer::addTrackingFrame(std::int64_t time, std::span<const OpticRay> rays, const vec3& up,
                                         const InertialLeap<float>& leap, LongBool accelerometerOverflow,
                                         LongBool gyroscopeOverflow) {
    if (!KestrovanixMath::isFinite(up) || KestrovanixMath::squaredNorm(up) == 0.0f) {
        throw std::invalid_argument("up: must be finite and not zero");
    }
    checkLeapDuration(leap.dt);
    addTrackingFrame(Clock::time_point(Clock::duration(time)), rays, up, leap, accelerometerOverflow,
                     gyroscopeOverflow);
}

void TrackingOptimizer::addTrackingFrame(Clock::time_point time, std::span<const OpticRay> rays, const vec3& up,
                                         const InertialLeap<float>& leap, bool accelerometerOverflow,
                                         bool gyroscopeOverflow) {
    TrackingOptimizerHistoryFrame frame;
    {
        // The lock is held just to fetch a spare frame and later to queue it, so filtering the
        // rays does not block an iteration or a status query.
        std::lock_guard lock(_mutex);
        if (!_spareFrames.empty()) {
            frame = std::move(_spareFrames.back());
            _spareFrames.pop_back();
        }
    }
    frame.rays.reserve(TrackingOptimizerHistory::reservedRays);
    frame.time = time;
    frame.up = up;
    frame.leap = leap;
    frame.flags = (accelerometerOverflow ? AccelerometerOverflow : 0) | (gyroscopeOverflow ? GyroscopeOverflow : 0);
    // A reused frame still holds the rays of its earlier use; clearing them keeps the storage.
    frame.rays.clear();
    for (const OpticRay& ray : rays) {
        LongBool keep;
        _environment.filterRay(up, ray.ray, keep);
        if (keep) frame.rays.push_back(HistoryRay{ray});
    }
    // Frames are queued in the order in which callers get here; their times are not compared.
    std::lock_guard lock(_mutex);
    _pendingFrames.push_back(std::move(frame));
}

bool TrackingOptimizer::optimize(OptimizerState& state, float& quality) {
    return _solveStep.optimize(*_history, _markers, _sphereD, state, quality);
}

void TrackingOptimizer::doIteration() {
    std::size_t count = 0;
    OptimizerState S;
    bool V = false;
    {
        std::lock_guard lock(_mutex);
        if (_pendingFrames.empty()) return;
        count = _pendingFrames.size();
        while (_batch.size() < count) {
            _batch.emplace_back().rays.reserve(TrackingOptimizerHistory::reservedRays);
        }
        // Copied, not moved: the frames stay at the front of the queue until takeBatch() removes
        // this many, and frames added meanwhile line up behind them.
        for (std::size_t i = 0; i < count; ++i) _batch[i] = _pendingFrames[i];
        // publish() left this state at the end of its newest frame's leap, which is where the next
        // frame starts.
        S = _status.state;
        V = _status.valid;
    }
    const TrackingOptimizerHistoryFrame& newest = _batch[count - 1];

    // Together these record how far the batch got. If matchFrame() throws on the second of three
    // frames, linked is 1 and appended is true, so the handler links that frame without appending
    // it again and then adds the third.
    std::size_t linked = 0;
    bool appended = false;
    try {
        if (!updateMutableEnvironment(newest)) {
            // No usable marker list: the frames only enter the history.
            linkWithoutMarkers(0, false, count, S);
            // Leaves without publish(): the status, its iteration count included, stays as it was.
            std::lock_guard lock(_mutex);
            takeBatch(count);
            return;
        }
        for (; linked < count; ++linked) {
            // Asked before the append, because it judges the previous frame, which is still frame
            // 0 of the history at this point.
            const bool needed = fullMatchNeeded();
            _history->appendFrame(_batch[linked]);
            appended = true;
            matchFrame(needed, S, V);
            // Linked after matching, since matchFrame() may have replaced S.
            _history->linkFrameByState(S, _markers);
            appended = false;
            // The last leap is held back: the solver needs S at the newest frame itself, not at
            // its end.
            if (linked + 1 < count) forwardStep(S, _batch[linked].leap);
        }
    } catch (...) {
        // The batch leaves the queue all the same, each frame appended and linked once.
        linkWithoutMarkers(linked, appended, count, S);
        forwardStep(S, newest.leap);
        // Published as not valid, so that the next iteration starts with a full match.
        publish(S, 0.0f, false, count);
        throw;
    }

    float quality = 0.0f;
    bool valid = false;
    const std::vector<HistoryRay>& rays = _history->getFrame(0).rays;
    // While the newest frame shows no known marker, the older frames may carry the estimate for
    // three iterations in a row. From the fourth on the solver is skipped and the state becomes
    // invalid, which forces a full match next time.
    if (std::any_of(rays.begin(), rays.end(), [](const HistoryRay& r) { return isMarkerIndex(r.marker); })) {
        _framesWithoutMarkers = 0;
        valid = optimize(S, quality);
    } else if (++_framesWithoutMarkers < 4) {
        valid = optimize(S, quality);
    }
    // Needed whether or not the solve succeeded, because publish() dates the state at the end of
    // this leap.
    forwardStep(S, newest.leap);
    publish(S, quality, valid, count);
}

bool TrackingOptimizer::updateMutableEnvironment(const TrackingOptimizerHistoryFrame& newest) {
    LongBool isMutable;
    _environment.isMutable(isMutable);
    if (!isMutable) return true;
    const IMutableEnvironment mutableEnvironment = _environment.queryInterface<IMutableEnvironment>();
    if (!mutableEnvironment) {
        // Without a way to learn of changes the list is read every time.
        _environment.getMarkers(_markers);
        return true;
    }
    // Parallel arrays: entry i of each describes the same ray. _directions is shared with
    // matchFrame(), which refills it, so nothing may rely on its content afterwards.
    _sizes.clear();
    _directions.clear();
    _middlePoints.clear();
    _derivatives.clear();
    for (const HistoryRay& ray : newest.rays) {
        _sizes.push_back(ray.optic.size);
        _directions.push_back(ray.optic.ray);
        _middlePoints.push_back(ray.optic.middle);
        _derivatives.push_back(ray.optic.derivative);
    }
    LongBool unused;
    mutableEnvironment.update(_sphereD, _sizes, _directions, _middlePoints, _derivatives, newest.up, unused);
    std::int32_t id = 0;
    mutableEnvironment.getUpdateId(id);
    // The list is fetched again only when the id has moved; a negative id tells the caller that
    // there is no usable list.
    if (id != _environmentUpdateId) {
        _environmentUpdateId = id;
        _environment.getMarkers(_markers);
    }
    return id >= 0;
}

// Decides from the frame before the new one. An empty history asks for nothing, as matchFrame()
// runs a full match anyway while the state is not valid.
bool TrackingOptimizer::fullMatchNeeded() const {
    if (_history->numFrames() == 0) return false;
    const std::vector<HistoryRay>& rays = _history->getFrame(0).rays;
    std::size_t confirmed = 0;
    bool unidentified = false;
    for (const HistoryRay& ray : rays) {
        if (isMarkerIndex(ray.marker) && ray.markerConfirmed) ++confirmed;
        if (!isMarkerIndex(ray.marker)) unidentified = true;
    }
    // Two confirmed markers and one unidentified ray ask for a full match. Three confirmed ones do
    // not, nor do two with no ray left to identify.
    return confirmed <= 2 && unidentified;
}

// Indices that the marker list does not cover are no identification.
void TrackingOptimizer::sanitize(std::vector<MarkerIndex>& indices) const {
    for (MarkerIndex& m : indices) {
        if (isMarkerIndex(m) && m >= _markers.size()) m = Environment::NoMarker;
    }
}

// Identifies the rays of frame 0 in up to two ways: a full match that needs no earlier pose, and a
// match by position that relies on the predicted state. The full match wins where it succeeds; the
// other then serves as a check on the prediction and decides whether S is replaced.
void TrackingOptimizer::matchFrame(bool fullMatchNeeded, OptimizerState& S, bool& V) {
    std::vector<HistoryRay>& rays = _history->getFrame(0).rays;
    const quat qUp = upAlignment(_history->getFrame(0).up);
    bool matched = false;
    KestrovanixMath::poseP3Q<float> pose;
    _matchIndices.clear();
    if (fullMatchNeeded || !V) {
        _directions.clear();
        // Turned so that the measured up is world up; the pose found is therefore relative to
        // these turned rays.
        for (const HistoryRay& ray : rays) _directions.push_back(KestrovanixMath::mul(qUp, ray.optic.ray));
        LongBool ok;
        _environment.match(_directions, _matchIndices, pose, ok);
        sanitize(_matchIndices);
        matched = ok;
        if (matched) {
            for (std::size_t j = 0; j < std::min(rays.size(), _matchIndices.size()); ++j) {
                rays[j].marker = _matchIndices[j];
                // Set on rays left without a marker too, which is why fullMatchNeeded() tests both
                // conditions.
                rays[j].markerConfirmed = true;
            }
        }
    }
    // Without a valid state there is no prediction to weigh against, so a match is taken at once.
    bool reset = matched && !V;
    if (V) {
        const vec3 centre = S.position + KestrovanixMath::mul(S.rotation, cameraOffset);
        _directions.clear();
        for (const HistoryRay& ray : rays) _directions.push_back(KestrovanixMath::mul(S.rotation, ray.optic.ray));
        _environment.matchByPosition(_directions, centre, _positionIndices);
        sanitize(_positionIndices);
        if (!matched) {
            for (std::size_t j = 0; j < rays.size(); ++j) {
                rays[j].marker = j < _positionIndices.size() ? _positionIndices[j] : Environment::NoMarker;
                // These marks rest on the prediction alone and do not count as confirmed when the
                // next frame is judged.
                rays[j].markerConfirmed = false;
            }
        } else {
            // Fewer markers by position than by the full match says the predicted pose may be
            // off, unless every marker found by position is the full match's too: then the
            // state agrees with the match, and its window would only be traded for one frame's
            // pose at rest. A prediction that finds no marker at all agrees with nothing.
            const std::uint64_t byPosition = countValidMarkers(_positionIndices);
            // With four markers by full match, two by position keep the state if both agree, and
            // reset it if one differs. With equal counts the state stays.
            reset = byPosition < countValidMarkers(_matchIndices) &&
                    (byPosition == 0 || contradicts(_positionIndices, _matchIndices));
        }
    }
    if (reset) {
        // The match saw rays already turned by qUp, so that turn is applied first. The rotation
        // must be set before the position, which uses it to step back from the camera centre to
        // the tracker.
        S.rotation = pose.rotation * qUp;
        S.position = pose.position - KestrovanixMath::mul(S.rotation, cameraOffset);
        // One frame gives no motion, so the velocity restarts at zero; the accelerometer bias is
        // kept.
        S.velocity = vec3();
        // Later frames of the batch now get a full match as well. Whether the final state is valid
        // is decided by the solver.
        V = false;
    }
}

// Carries frames into the history by prediction alone. fromAppended says that the first one is
// already there and only needs linking. S ends at the newest frame, so a caller that publishes it
// still has to apply the last leap.
void TrackingOptimizer::linkWithoutMarkers(std::size_t from, bool fromAppended, std::size_t count, OptimizerState& S) {
    for (std::size_t i = from; i < count; ++i) {
        if (i > from || !fromAppended) _history->appendFrame(_batch[i]);
        _history->linkFrameByState(S);
        if (i + 1 < count) forwardStep(S, _batch[i].leap);
    }
}

void TrackingOptimizer::publish(const OptimizerState& S, float quality, bool valid, std::size_t count) {
    const TrackingOptimizerHistoryFrame& newest = _batch[count - 1];
    std::lock_guard lock(_mutex);
    takeBatch(count);
    _status.state = S;
    // Counts failed iterations too.
    ++_status.iterationCount;
    _status.quality = quality;
    _status.frameTime = newest.time.time_since_epoch().count();
    // Ticks of 100 ns: a leap of 0.5 s adds 5,000,000.
    _status.stateTime = _status.frameTime + static_cast<std::int64_t>(newest.leap.dt * 1e7f);
    _status.valid = valid;
}

// With the mutex held: the consumed frames leave the queue, keeping their storage for reuse.
void TrackingOptimizer::takeBatch(std::size_t count) {
    // addTrackingFrame() draws on these spares, so their ray storage circulates instead of being
    // allocated for each frame.
    for (std::size_t i = 0; i < count; ++i) _spareFrames.push_back(std::move(_pendingFrames[i]));
    _pendingFrames.erase(_pendingFrames.begin(), _pendingFrames.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace Kestrovanix::Zyl::Tracking

/*
 * Runs the thread that turns queued camera frames into a pose estimate. Each round publishes the
 * last batch's outcome, waits for frames and takes all of them under the shared mutex, then
 * identifies and optimises without it. Two states are in play: the worker's, which after a batch
 * stands at the start of the next frame, and the shared one, which readers carry on through frames
 * still queued. The history, marker list and worker data are used by this thread alone and so need
 * no lock.
 */
#include "legacy/Optimizer.h"

#include "inertial/ForwardStep.h"
#include "legacy/UpAlignment.h"
#include "legacy/WindowOptimization.h"

#include <kestrovanix/contract/ExceptionCode.h>
#include <kestrovanix/tracking/State.h>
#include <kestrovanix/tracking/legacy/IMutableEnvironment.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace Kestrovanix::Zyl::Tracking::Legacy {

namespace {

using quat = KestrovanixMath::quaternion<float>;
using vec2 = KestrovanixMath::vector<float, 2>;
using vec3 = KestrovanixMath::vector<float, 3>;

constexpr std::int32_t stageOf(TrackingStage stage) {
    return static_cast<std::int32_t>(stage);
}

constexpr float blindSeconds = 3.0f;
// Batches in a row whose newest frame has no identified ray that still get optimised.
constexpr std::uint64_t maxMisses = 3;

// In stage 1: the orientation follows the gyroscope and is pulled a little toward the
// measured up.
void turnTowardUp(quat& q, const TrackingFrame<float>& frame) {
    const vec3 u = KestrovanixMath::mul(q, frame.up);
    // The vector part is 0.01 times u cross +Y, so the pull turns about a horizontal axis and
    // leaves the heading to the gyroscope. With u tilted 30 degrees its length is 0.005, a turn of
    // about 0.01 rad per frame; with u on +Y it is zero.
    const quat pull = KestrovanixMath::normalized(quat{-0.01f * u.z(), 0.0f, 0.01f * u.x(), 1.0f});
    // The pull is expressed in the world frame and goes on the left; dq is a body-frame turn and
    // goes on the right. The up was measured at the frame's start, so it is used before the leap.
    q = pull * q;
    q = q * frame.leap.dq;
}

// Entry i of out belongs to ray i, which lets the environment's answers be written back by index.
void turnRays(const std::vector<Ray>& rays, const quat& q, std::vector<vec3>& out) {
    out.clear();
    for (const Ray& ray : rays) out.push_back(KestrovanixMath::mul(q, ray.ray));
}

void logEnvironmentError(const std::exception& e) {
    if (const auto* failure = dynamic_cast<const InterfaceContract::Exception*>(&e)) {
        spdlog::error("Legacy::Optimizer::threadHandler: environment error 0x{:08x}: {}", failure->code(),
                      failure->message());
    } else {
        spdlog::error("Legacy::Optimizer::threadHandler: environment error: {}", e.what());
    }
}

}  // namespace

// With 40 markers, 12 stays 12 and 40 becomes NoMarker. Values above LastMarkerIndex pass through
// unchanged, as they already identify nothing.
MarkerIndex answeredMarker(std::span<const MarkerIndex> answer, std::size_t ray, std::size_t markerCount) {
    if (ray >= answer.size()) return Environment::NoMarker;
    const MarkerIndex m = answer[ray];
    return isMarkerIndex(m) && m >= markerCount ? Environment::NoMarker : m;
}

struct Optimizer::Worker {
    OptimizerState working;  // the newest frame's state, then the next frame's
    bool tracking = false;   // the working state is a pose to identify markers by
    bool optimized = false;  // the last batch's optimisation succeeded
    // Set only after getMarkers has returned, so a failed read is repeated with the next batch.
    bool markersRead = false;
    // Optimised batches in a row without an identified ray in the newest frame; see
    // optimizeNewest.
    std::uint64_t misses = 0;
    // Usable revisions are zero or more, so the first usable one differs from -1 and makes the
    // list be read.
    std::int32_t lastRevision = -1;
    float lastValue = 0.0f;
    std::vector<TrackingFrame<float>> batch;
    // Scratch of the environment calls, kept for their storage.
    std::vector<vec3> directions;
    std::vector<MarkerIndex> matchIndices;
    std::vector<MarkerIndex> positionIndices;
    std::vector<float> sizes;
    std::vector<vec3> rays;
    std::vector<vec2> middles;
    std::vector<KestrovanixMath::matrix<float, 2, 3>> derivatives;
};

std::int64_t Optimizer::steadyClockNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Optimizer::Optimizer(const Environment::IEnvironment& environment, MultithreadData& shared, float sphereD, Clock clock)
    : _environment(environment), _shared(&shared), _sphereD(sphereD), _clock(std::move(clock)) {
    // Started in the body, when every member the thread uses has been constructed.
    startThread();
}

Optimizer::~Optimizer() {
    // Joins while the members are still alive; destroying a joinable std::thread would end the
    // process.
    stop();
}

void Optimizer::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (!_thread.joinable()) return;
    _shared->queueFrame(TrackingFrame<float>::stopRequest());
    _thread.join();
}

void Optimizer::startThread() {
    _thread = std::thread(&Optimizer::threadHandler, this);
}

void Optimizer::threadHandler() {
    Worker w;
    readMarkersAtStart(w);
    while (takeBatch(w)) {
        processBatch(w);
        // takeBatch swaps this vector into the shared queue, so it has to be empty by then or old
        // frames would be queued again. The swap also passes its storage back for reuse.
        w.batch.clear();
    }
}

void Optimizer::readMarkersAtStart(Worker& w) {
    try {
        InterfaceContract::LongBool isMutable;
        _environment.isMutable(isMutable);
        // A mutable environment's list is read in updateMarkers, which follows its revision.
        if (isMutable) return;
        _environment.getMarkers(_markers);
        w.markersRead = true;
    } catch (const std::exception& e) {
        // Read again with the first batch.
        logEnvironmentError(e);
    }
}

bool Optimizer::takeBatch(Worker& w) {
    std::unique_lock lock(_shared->mutex);
    // Published before the wait, so readers get the last batch's result even when no new frame
    // arrives.
    publish_(w);
    _shared->frameQueued.wait(lock, [this] { return !_shared->queue.empty(); });
    const std::vector<TrackingFrame<float>>& queue = _shared->queue;
    if (std::any_of(queue.begin(), queue.end(), [](const auto& frame) { return frame.isStopRequest(); })) {
        return false;
    }
    std::swap(w.batch, _shared->queue);
    // The count is read after the wait, because readers may have raised it while the mutex was
    // released. The batch has left the queue, so the frames no reader applied must be added here
    // or their motion would be missing from the shared state.
    integrateQueued_(w, static_cast<std::size_t>(_shared->integratedCount));
    _shared->integratedCount = 0;
    return true;
}

// Moves the shared stage on from the last batch's outcome; the caller holds the mutex. The stage
// checks are separate ifs on purpose: one call can go from 6Dof to blind, or from blind to 3Dof,
// and still do the work of the new stage.
void Optimizer::publish_(Worker& w) {
    MultithreadData& s = *_shared;
    if (w.optimized) {
        s.stage = stageOf(TrackingStage::Tracking6Dof);
        s.value = w.lastValue;
        s.state = w.working;
        // The working state ends where the processed batch ended, before the first queued frame.
        // If readers had applied two of three queued frames to the old state, all three must now
        // be applied to the new one.
        s.integratedCount = 0;
        return;
    }
    const std::int64_t now = _clock();
    if (s.stage == stageOf(TrackingStage::Tracking6Dof)) {
        s.stage = stageOf(TrackingStage::TrackingBlind6Dof);
        s.blindStart = now;
        // A weaker estimate earns less blind time: a value of 0.5 gives 1.5 s. With that limit,
        // the value published after 0.6 s is 1 - 0.6 / 1.5 = 0.6.
        s.blindLimit = s.value > 1.0f ? blindSeconds : blindSeconds * s.value;
    }
    if (s.stage == stageOf(TrackingStage::TrackingBlind6Dof)) {
        const float elapsed = static_cast<float>(static_cast<double>(now - s.blindStart) / 1e9);
        if (elapsed > s.blindLimit) {
            s.stage = stageOf(TrackingStage::Tracking3Dof);
            s.value = 0.0f;
            s.position3Dof = w.working.position;
        } else {
            s.value = 1.0f - elapsed / s.blindLimit;
        }
    }
    if (s.stage == stageOf(TrackingStage::Tracking3Dof)) {
        // The leaps moved the working position during the batch; it is put back so that the next
        // batch starts from the held one.
        w.working.position = s.position3Dof;
        w.working.velocity = vec3();
    }
}

void Optimizer::integrateQueued_(const Worker& w, std::size_t from) {
    MultithreadData& s = *_shared;
    if (s.stage == stageOf(TrackingStage::Tracking3Dof)) {
        for (std::size_t k = from; k < w.batch.size(); ++k) turnTowardUp(s.state.rotation, w.batch[k]);
        s.state.position = s.position3Dof;
        s.state.velocity = vec3();
        return;
    }
    for (std::size_t k = from; k < w.batch.size(); ++k) forwardStep(s.state, w.batch[k].leap);
}

void Optimizer::processBatch(Worker& w) {
    Progress progress;
    bool identified = false;
    try {
        identified = identifyBatch(w, progress);
    } catch (const std::exception& e) {
        // Progress was filled by reference, so it still tells how far the batch got before the
        // exception.
        logEnvironmentError(e);
    }
    if (!identified) {
        recordWithoutIdentification(w, progress);
        w.tracking = false;
        w.optimized = false;
        return;
    }
    // Optimisation needs the working state at the newest frame, which is why identifyBatch leaves
    // out the last leap and it is applied only afterwards. The batch is never empty here, since
    // takeBatch waits for a frame.
    optimizeNewest(w);
    // The working state now refers to the start of the next frame.
    forwardStep(w.working, w.batch.back().leap);
}

bool Optimizer::identifyBatch(Worker& w, Progress& progress) {
    if (!updateMarkers(w)) return false;
    for (std::size_t k = 0; k < w.batch.size(); ++k) {
        // Asked before the append, while frame(0) is still the previous frame.
        const bool need = needsMatch(w);
        _history.append(w.batch[k]);
        // Counted apart from linked, so that recovery can tell a frame already in the history from
        // one still to be added. If the third of four frames throws while being identified,
        // appended is 3 and linked is 2.
        ++progress.appended;
        identifyNewest(w, need);
        _history.linkFrameByState<true>(w.working, _markers);
        if (k + 1 < w.batch.size()) forwardStep(w.working, w.batch[k].leap);
        ++progress.linked;
    }
    return true;
}

// False while a mutable environment has no usable marker list.
bool Optimizer::updateMarkers(Worker& w) {
    InterfaceContract::LongBool isMutable;
    _environment.isMutable(isMutable);
    if (!isMutable) {
        if (!w.markersRead) _environment.getMarkers(_markers);
        w.markersRead = true;
        return true;
    }
    const IMutableEnvironment mutableEnvironment = _environment.queryInterface<IMutableEnvironment>();
    if (!mutableEnvironment) {
        // Without a revision to watch, the list is read every time.
        _environment.getMarkers(_markers);
        return true;
    }
    // Only the newest frame of the batch is offered. The revision is read afterwards, so a change
    // this frame causes can be picked up at once.
    addFrameToMutableEnvironment(w, mutableEnvironment, w.batch.back());
    std::int32_t revision = 0;
    mutableEnvironment.getRevision(revision);
    if (revision != w.lastRevision) _environment.getMarkers(_markers);
    // Stored after the read, so that an exception in getMarkers leaves the old revision and the
    // next batch tries again.
    w.lastRevision = revision;
    return revision >= 0;
}

// Splits the rays into parallel arrays in which index i is the same ray throughout. The
// environment's answer is not used.
void Optimizer::addFrameToMutableEnvironment(Worker& w, const IMutableEnvironment& environment,
                                             const TrackingFrame<float>& frame) {
    w.sizes.clear();
    w.rays.clear();
    w.middles.clear();
    w.derivatives.clear();
    for (const Ray& ray : frame.rays) {
        w.sizes.push_back(ray.size);
        w.rays.push_back(ray.ray);
        w.middles.push_back(ray.middle);
        w.derivatives.push_back(ray.derivative);
    }
    InterfaceContract::LongBool unused;
    environment.addFrame(w.sizes, w.rays, w.middles, _sphereD, frame.up, w.derivatives, unused);
}

// A full match is needed while not tracking, and while tracking when the newest frame holds at
// most two confirmed markers beside rays that are not identified.
bool Optimizer::needsMatch(const Worker& w) const {
    if (!w.tracking) return true;
    if (_history.count() == 0) return false;
    const std::vector<Ray>& rays = _history.frame(0).rays;
    const auto confirmed =
        std::count_if(rays.begin(), rays.end(), [](const Ray& r) { return isMarkerIndex(r.marker) && r.confirmed; });
    const bool unidentified =
        std::any_of(rays.begin(), rays.end(), [](const Ray& r) { return !isMarkerIndex(r.marker); });
    // Two confirmed markers beside one unidentified ray ask for a match; three confirmed do not,
    // nor do two when every other ray has a marker.
    return confirmed <= 2 && unidentified;
}

void Optimizer::identifyNewest(Worker& w, bool need) {
    TrackingFrame<float>& newest = _history.frame(0);
    // The full match gets directions with the measured up on +Y, so it needs no tracked
    // orientation.
    const quat qUp = upAlignment(newest.up);
    bool matched = false;
    KestrovanixMath::poseP3Q<float> pose;
    if (need) {
        turnRays(newest.rays, qUp, w.directions);
        InterfaceContract::LongBool success;
        _environment.match(w.directions, w.matchIndices, pose, success);
        if (success) {
            matched = true;
            writeMarkers(newest.rays, w.matchIndices, true);
        }
    }
    if (!w.tracking) {
        // Without a tracked pose there is nothing to match by position from, so only a full match
        // can set the state.
        if (matched) acceptPose(w, pose, qUp);
        return;
    }
    turnRays(newest.rays, w.working.rotation, w.directions);
    _environment.matchByPosition(w.directions, w.working.position, w.positionIndices);
    if (!matched) {
        writeMarkers(newest.rays, w.positionIndices, false);
        return;
    }
    // The match stands; its pose wins when it explains more rays than the tracked pose does.
    const std::size_t n = newest.rays.size();
    // On a tie the tracked pose stays. If the match identifies five rays and the position three,
    // the match's pose is taken, and clearing tracking makes the next frame of this batch ask for
    // a full match again.
    if (countIdentified(w.positionIndices, n) < countIdentified(w.matchIndices, n)) {
        acceptPose(w, pose, qUp);
        w.tracking = false;
    }
}

void Optimizer::acceptPose(Worker& w, const KestrovanixMath::poseP3Q<float>& pose, const quat& qUp) const {
    w.working.position = pose.position;
    // qUp takes tracker directions to the upright frame the match worked in, and pose.rotation
    // takes them on from there. A match gives no velocity, so the old one is dropped.
    w.working.rotation = pose.rotation * qUp;
    w.working.velocity = vec3();
}

void Optimizer::writeMarkers(std::vector<Ray>& rays, const std::vector<MarkerIndex>& indices, bool confirmed) const {
    for (std::size_t i = 0; i < rays.size(); ++i) {
        rays[i].marker = answeredMarker(indices, i, _markers.size());
        // Set on rays without a marker too, so confirmed means something only together with
        // isMarkerIndex.
        rays[i].confirmed = confirmed;
    }
}

std::size_t Optimizer::countIdentified(const std::vector<MarkerIndex>& indices, std::size_t rays) const {
    std::size_t n = 0;
    // Filters like writeMarkers, so an index beyond the marker list does not count in a pose's
    // favour.
    for (std::size_t i = 0; i < rays; ++i) n += isMarkerIndex(answeredMarker(indices, i, _markers.size())) ? 1 : 0;
    return n;
}

// The rest of a batch that is not identified (a mutable environment not ready, or an
// environment error) is kept in the history, linked without marker distances, and the working
// state is carried through its leaps.
void Optimizer::recordWithoutIdentification(Worker& w, const Progress& progress) {
    for (std::size_t k = progress.linked; k < w.batch.size(); ++k) {
        // In the example of four frames with appended 3 and linked 2, the third frame is only
        // linked, while the fourth is appended as well.
        if (k >= progress.appended) _history.append(w.batch[k]);
        _history.linkFrameByState<false>(w.working, {});
        // Applied for the last frame too, as processBatch returns without a further step on this
        // path.
        forwardStep(w.working, w.batch[k].leap);
    }
}

void Optimizer::optimizeNewest(Worker& w) {
    const std::vector<Ray>& rays = _history.frame(0).rays;
    bool valid = false;
    // The estimate may coast on the earlier frames of the window: three batches in a row without a
    // marker are still optimised, the fourth is not and counts as invalid.
    if (std::any_of(rays.begin(), rays.end(), [](const Ray& r) { return isMarkerIndex(r.marker); })) {
        w.misses = 0;
        valid = optimize(w.working, w.lastValue);
    } else if (++w.misses <= maxMisses) {
        valid = optimize(w.working, w.lastValue);
    }
    // Tracking lets the next batch match by position; optimized makes the next publish_ hand out
    // the working state rather than enter or continue the blind stage.
    w.tracking = valid;
    w.optimized = valid;
}

bool Optimizer::optimize(OptimizerState& state, float& value) {
    return WindowOptimization::optimize(_history, _markers, _sphereD, state, value);
}

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

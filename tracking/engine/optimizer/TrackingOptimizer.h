#pragma once

#include "optimizer/OptimizerSolveStep.h"
#include "optimizer/TrackingOptimizerHistory.h"

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/ITrackingOptimizer.h>
#include <kestrovanix/tracking/KestrovanixCorporateClock.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace Kestrovanix::Zyl::Tracking {

namespace Constants {
// Where the optimizer starts, and where three-degree-of-freedom tracking holds the tracker.
inline constexpr KestrovanixMath::vector<float, 3> InitialPositionFor3Dof{0.0f, 1.68f, 0.0f};
}  // namespace Constants

// Estimates the tracker's pose from a sliding window of tracking frames. A producer thread
// queues frames; one worker calls doIteration, which moves them into the history, identifies
// each ray's marker (a full match when the pose is not trusted or too few markers stay
// confirmed, else by position from the predicted pose), runs one solve step and publishes the
// state. The mutex guards the queue and the status only; it is never held while the
// environment is called or the solve step runs. The history, the marker list and the counters
// belong to the worker. Once warmed up, queued frames and the worker's buffers reuse their
// storage.
class TrackingOptimizer
    : public InterfaceContract::Implements<TrackingOptimizer, InterfaceContract::InterfacedObject, ITrackingOptimizer> {
public:
    using Clock = KestrovanixCorporateClock;
    using vec3 = KestrovanixMath::vector<float, 3>;

    static constexpr std::size_t historyCapacity = 32;

    // Reads a fixed environment's markers once; an environment's error fails construction.
    TrackingOptimizer(const Environment::IEnvironment& environment, float sphereD);

    // Rays that the environment's filterRay refuses are left out; its error drops the frame.
    void addTrackingFrame(Clock::time_point time, std::span<const OpticRay> rays, const vec3& up,
                          const InertialLeap<float>& leap, bool accelerometerOverflow, bool gyroscopeOverflow);
    void doIteration();
    OptimizerStatus getOptimizerStatus() const;
    // The solve step on the worker's history and markers.
    bool optimize(OptimizerState& state, float& quality);

    static std::uint64_t countValidMarkers(std::span<const MarkerIndex> markerIndices);
    // What the contract faces accept as a leap's duration: its tick count must exist.
    static void checkLeapDuration(float dt);
    // The window itself: the worker's, touched only between iterations on its thread.
    TrackingOptimizerHistory& history() { return *_history; }

    // ITrackingOptimizer
    void getEnvironment(Environment::IEnvironment& environment) const { environment = _environment; }
    void getHistory(ITrackingOptimizerHistory& history) const;
    void addTrackingFrame(std::int64_t time, std::span<const OpticRay> rays, const vec3& up,
                          const InertialLeap<float>& leap, InterfaceContract::LongBool accelerometerOverflow,
                          InterfaceContract::LongBool gyroscopeOverflow);
    void getOptimizerStatus(OptimizerStatus& status) const { status = getOptimizerStatus(); }

private:
    // Reads and writes the queue and the status under the mutex, and keeps its stage there.
    friend class StandaloneTracking;

    // False while a mutable environment has no usable marker list.
    bool updateMutableEnvironment(const TrackingOptimizerHistoryFrame& newest);
    bool fullMatchNeeded() const;
    // Identifies the rays of the newest history frame; may reset S from a full match.
    void matchFrame(bool fullMatchNeeded, OptimizerState& S, bool& V);
    void sanitize(std::vector<MarkerIndex>& indices) const;
    // Batch frames from `from` on enter the history linked without markers, S carried along.
    void linkWithoutMarkers(std::size_t from, bool fromAppended, std::size_t count, OptimizerState& S);
    void publish(const OptimizerState& S, float quality, bool valid, std::size_t count);
    void takeBatch(std::size_t count);

    float _sphereD;
    Environment::IEnvironment _environment;
    mutable std::mutex _mutex;  // guards _pendingFrames, _spareFrames and the status below
    std::vector<TrackingOptimizerHistoryFrame> _pendingFrames;
    std::vector<TrackingOptimizerHistoryFrame> _spareFrames;
    OptimizerStatus _status;

    // The worker's.
    InterfaceContract::ObjectPtr<TrackingOptimizerHistory> _history;
    OptimizerSolveStep _solveStep;
    std::vector<vec3> _markers;
    std::int32_t _environmentUpdateId = -1;
    std::uint64_t _framesWithoutMarkers = 0;
    std::vector<TrackingOptimizerHistoryFrame> _batch;  // copies of the queued frames being consumed
    std::vector<vec3> _directions;
    std::vector<MarkerIndex> _matchIndices;
    std::vector<MarkerIndex> _positionIndices;
    std::vector<float> _sizes;
    std::vector<KestrovanixMath::vector<float, 2>> _middlePoints;
    std::vector<KestrovanixMath::matrix<float, 2, 3>> _derivatives;
};

}  // namespace Kestrovanix::Zyl::Tracking

#pragma once

#include "legacy/History.h"
#include "legacy/MultithreadData.h"
#include "legacy/TrackingFrame.h"

#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/OptimizerState.h>
#include <kestrovanix/tracking/legacy/IMutableEnvironment.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// The environment's answer for one ray as the history keeps it: an entry the answer lacks, or
// an index beyond the marker list, identifies nothing.
MarkerIndex answeredMarker(std::span<const MarkerIndex> answer, std::size_t ray, std::size_t markerCount);

// The background estimator of the legacy tracking variants. Its thread takes the frames that
// the cotask queues in the shared block, in batches of whatever has arrived, identifies their
// markers through the environment, keeps the window of the last 32 frames, optimises the
// newest state over it and publishes state and stage back into the block. The thread holds
// the block's mutex only while it publishes and takes a batch; the environment is called
// without a lock. An environment error costs the batch its identification, never the thread.
class Optimizer {
public:
    using vec3 = KestrovanixMath::vector<float, 3>;
    // Nanoseconds of a monotonic clock, for the blind time.
    using Clock = std::function<std::int64_t()>;

    static std::int64_t steadyClockNanoseconds();

    // Starts the thread. shared must outlive the optimizer.
    Optimizer(const Environment::IEnvironment& environment, MultithreadData& shared, float sphereD,
              Clock clock = steadyClockNanoseconds);
    // Stops the thread if nobody did.
    ~Optimizer();
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer&) = delete;

    // Queues the stop request and joins the thread; frames queued before it are not taken.
    void stop();

private:
    // What the thread keeps between batches.
    struct Worker;
    // How far the identification of a batch got: frames appended to the history, and frames
    // linked and carried through.
    struct Progress {
        std::size_t appended = 0;
        std::size_t linked = 0;
    };

    void startThread();
    void threadHandler();
    void readMarkersAtStart(Worker& w);
    bool takeBatch(Worker& w);
    void publish_(Worker& w);
    void integrateQueued_(const Worker& w, std::size_t from);
    void processBatch(Worker& w);
    bool identifyBatch(Worker& w, Progress& progress);
    bool updateMarkers(Worker& w);
    void addFrameToMutableEnvironment(Worker& w, const IMutableEnvironment& environment,
                                      const TrackingFrame<float>& frame);
    bool needsMatch(const Worker& w) const;
    void identifyNewest(Worker& w, bool need);
    void acceptPose(Worker& w, const KestrovanixMath::poseP3Q<float>& pose,
                    const KestrovanixMath::quaternion<float>& qUp) const;
    void writeMarkers(std::vector<Ray>& rays, const std::vector<MarkerIndex>& indices, bool confirmed) const;
    std::size_t countIdentified(const std::vector<MarkerIndex>& indices, std::size_t rays) const;
    void recordWithoutIdentification(Worker& w, const Progress& progress);
    void optimizeNewest(Worker& w);
    bool optimize(OptimizerState& state, float& value);

    History<32> _history;
    Environment::IEnvironment _environment;
    MultithreadData* _shared;
    float _sphereD;
    std::vector<vec3> _markers;  // marker positions by MarkerIndex
    Clock _clock;
    std::thread _thread;
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

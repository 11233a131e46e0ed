#pragma once

#include "inertial/ForwardStep.h"
#include "legacy/TrackingFrame.h"

#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/OptimizerState.h>
#include <kestrovanix/tracking/State.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// The channel between a legacy cotask and its optimizer thread: frames go one way, the
// published state and stage the other. mutex guards every member; a cotask takes its own
// mutex before this one, the optimizer thread takes this one alone.
struct MultithreadData {
    std::int32_t stage = 0;                          // TrackingStage code
    float value = 0;                                 // stability value published with the stage
    float blindLimit = 3.0f;                         // seconds allowed in stage 3
    std::int64_t blindStart = 0;                     // steady-clock nanoseconds at which stage 3 began
    KestrovanixMath::vector<float, 3> position3Dof;  // position shown in stage 1
    std::mutex mutex;
    std::condition_variable frameQueued;      // signalled once per queued frame
    std::vector<TrackingFrame<float>> queue;  // frames the thread has not taken yet
    // The published state, advanced to the end of the queued frames by its readers.
    OptimizerState state;
    std::uint64_t integratedCount = 0;  // leading queue entries already applied to state

    void queueFrame(TrackingFrame<float> frame) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(frame));
        }
        frameQueued.notify_one();
    }

    // What a reader answers: the state carried through every queued frame and the leap in
    // progress, with the stage it belongs to.
    struct Reading {
        OptimizerState state;
        Stability stability;
    };

    // Applies the queued frames not yet applied to state, once each (they stay queued for the
    // thread), then the leap in progress to a copy. In stage 1 the position and velocity are
    // the held ones. Takes mutex.
    Reading read(const InertialLeap<float>& inProgress) {
        std::lock_guard lock(mutex);
        for (std::size_t k = integratedCount; k < queue.size(); ++k) forwardStep(state, queue[k].leap);
        integratedCount = queue.size();
        Reading reading{state, {stage, value}};
        forwardStep(reading.state, inProgress);
        if (stage == static_cast<std::int32_t>(TrackingStage::Tracking3Dof)) {
            reading.state.position = position3Dof;
            reading.state.velocity = {};
        }
        return reading;
    }
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

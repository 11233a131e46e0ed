#pragma once

#include "legacy/TrackingFrame.h"

#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/OptimizerState.h>

#include <condition_variable>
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
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

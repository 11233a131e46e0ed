#pragma once
// The simulated tracker running the tracking task on its own: once a node runs the task, a
// thread sends the feeder's packets of a truth trajectory, one 0.5 ms step at a time, up to
// a step count the test sets (the data pauses there), and starts afresh at each launch.

#include "kestrovanix/simmotion/TrackerFeeder.h"
#include "kestrovanix/testsupport/Eventually.h"

#include <kestrovanix/sim/SimTracker.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace Kestrovanix::Sim {

class TrackingRun {
public:
    struct Options {
        uint8_t node = 0;
        // Pause after each frame's packets: 0 sends as fast as the link takes, 20 ms of
        // 20 ms frames is real time.
        std::chrono::microseconds framePause{2000};
        TrackerFeeder::Options feeder;
        // Called on the run's thread as each step has been handed to the link, with the launch
        // (the first is 1) and the count of its steps sent so far; must not throw.
        std::function<void(int launch, std::int64_t sent)> onStepSent;
    };

    TrackingRun(SimTracker& tracker, const Trajectory& trajectory, const MarkerScene& scene, const Options& options);
    ~TrackingRun();
    TrackingRun(const TrackingRun&) = delete;
    TrackingRun& operator=(const TrackingRun&) = delete;

    // Lets the current launch send its steps up to count and waits until they are sent;
    // false if the task stopped or the limit ran out first.
    bool runTo(std::int64_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits until a launch of the task has begun (the first launch counts as 1).
    bool waitForLaunch(int launch, std::chrono::milliseconds limit = KxTest::waitLimit);
    std::int64_t stepsSent() const;

private:
    void loop_();
    bool taskRuns_() const;

    SimTracker& _tracker;
    const Trajectory& _trajectory;
    const MarkerScene& _scene;
    Options _options;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::int64_t _target = 0;
    std::int64_t _sent = 0;
    int _launches = 0;
    bool _running = false;  // the current launch is still sending or waiting for more
    bool _stop = false;
    std::thread _thread;
};

}  // namespace Kestrovanix::Sim

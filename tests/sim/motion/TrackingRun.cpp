/*
 * Drives a TrackerFeeder on its own thread whenever the tracking task runs on the chosen node. The
 * thread polls the tracker for a launch, then sends steps until the target set by runTo is
 * reached, and idles there until the target rises or the task ends. One mutex guards the counters
 * and flags, and one condition variable carries news both ways. A launch resets the target, so
 * callers use waitForLaunch before runTo.
 */
#include "kestrovanix/simmotion/TrackingRun.h"

#include <stdexcept>

namespace Kestrovanix::Sim {

namespace {

constexpr auto pollPeriod = std::chrono::milliseconds(1);

class NodeOutput : public TaskOutput {
public:
    NodeOutput(SimTracker& tracker, uint8_t node) : _tracker(tracker), _node(node) {}
    void send(uint8_t id, ByteView payload) override { _tracker.sendTaskPacket(_node, id, payload); }

private:
    SimTracker& _tracker;
    uint8_t _node;
};

}  // namespace

// The thread starts here and uses the other members at once, so _thread must be declared after
// them in the class.
TrackingRun::TrackingRun(SimTracker& tracker, const Trajectory& trajectory, const MarkerScene& scene,
                         const Options& options)
    : _tracker(tracker), _trajectory(trajectory), _scene(scene), _options(options), _thread([this] { loop_(); }) {}

// The flag is set under the lock so that the thread can't miss it between its test and its wait.
// The join lasts until a step or frame pause in progress is over.
TrackingRun::~TrackingRun() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _changed.notify_all();
    _thread.join();
}

// count is the total since the launch, not an increment. Returns false when the time runs out or
// the run ends short of count, and at once when no run is active.
bool TrackingRun::runTo(std::int64_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    _target = count;
    _changed.notify_all();
    return _changed.wait_for(lock, limit, [&] { return _sent >= count || !_running; }) && _sent >= count;
}

bool TrackingRun::waitForLaunch(int launch, std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return _launches >= launch; });
}

std::int64_t TrackingRun::stepsSent() const {
    std::lock_guard lock(_mutex);
    return _sent;
}

bool TrackingRun::taskRuns_() const {
    return _tracker.runningTask(_options.node) == trackingTaskId();
}

void TrackingRun::loop_() {
    std::unique_lock lock(_mutex);
    while (!_stop) {
        // The lock is released around calls into the tracker, so that runTo and stepsSent aren't
        // held up by them.
        lock.unlock();
        const bool launched = taskRuns_();
        lock.lock();
        if (!launched) {
            _changed.wait_for(lock, pollPeriod, [&] { return _stop; });
            continue;
        }
        // Changed together under the lock: whoever waitForLaunch wakes finds the counters of the
        // new run.
        const int launch = ++_launches;
        _sent = 0;
        _target = 0;
        _running = true;
        _changed.notify_all();
        TrackerFeeder feeder(_trajectory, _scene, _options.feeder);
        NodeOutput out(_tracker, _options.node);
        while (!_stop && _running) {
            // The wait ends early for a higher target; otherwise the task is checked again after
            // each poll period.
            if (_sent >= _target) {
                _changed.wait_for(lock, pollPeriod, [&] { return _stop || _sent < _target; });
                lock.unlock();
                const bool runs = taskRuns_();
                lock.lock();
                _running = runs;
                continue;
            }
            lock.unlock();
            bool sent = true;
            try {
                feeder.step(out);
            } catch (const std::logic_error&) {
                sent = false;  // the task ended or the link closed
            }
            // Called on this thread without the lock and before _sent grows, so once runTo returns
            // true the callback for its last step is done.
            if (sent && _options.onStepSent) _options.onStepSent(launch, feeder.steps());
            const bool frameEnd = feeder.frameStartsAt(feeder.steps());
            if (sent && frameEnd && _options.framePause.count() > 0) std::this_thread::sleep_for(_options.framePause);
            lock.lock();
            if (sent) ++_sent;
            _running = sent;
            _changed.notify_all();
        }
        _changed.notify_all();
        // The next launch starts a new run; wait for this one to end first.
        while (!_stop) {
            lock.unlock();
            const bool runs = taskRuns_();
            lock.lock();
            if (!runs) break;
            _changed.wait_for(lock, pollPeriod, [&] { return _stop; });
        }
    }
}

}  // namespace Kestrovanix::Sim

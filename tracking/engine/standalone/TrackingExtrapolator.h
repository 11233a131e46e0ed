#pragma once

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/KestrovanixCorporateClock.h>
#include <kestrovanix/tracking/OptimizerState.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrovanix::Zyl::Tracking {

// Carries a state from the time the optimizer produced it to any other time: through the
// recorded leaps where they cover that time, beyond them with constant velocity and spin. The
// points live in a ring allocated once, so that the incomplete-leap reports, which come every
// few milliseconds, never allocate. No lock of its own: the owner serialises every call.
// Positions in the history count from the oldest point (0) to size(), the end.
class TrackingExtrapolator {
public:
    using Clock = KestrovanixCorporateClock;
    using vec3 = KestrovanixMath::vector<float, 3>;
    using quat = KestrovanixMath::quaternion<float>;

    struct DataPoint {
        Clock::time_point time;  // the leap's start
        InertialLeap<float> leap;
    };

    // Ticks as float seconds, and float seconds as ticks truncated toward zero.
    static float secondsOf(Clock::duration ticks) { return static_cast<float>(ticks.count()) / 1e7f; }
    static Clock::duration ticksOf(float seconds) { return Clock::duration(static_cast<std::int64_t>(seconds * 1e7f)); }

    // capacity: the complete leaps kept, at least 1.
    explicit TrackingExtrapolator(std::uint64_t capacity);

    // Replaces the incomplete point, if any, and drops the oldest point when full.
    void addCompleteLeap(Clock::time_point time, const InertialLeap<float>& leap);
    // The progress of the leap still being integrated: overwrites the incomplete point or adds one.
    void addIncompleteLeap(Clock::time_point time, const InertialLeap<float>& leap);

    // From the oldest point's start to the newest point's end; both 0 on an empty history.
    void getHistoryTimeRange(Clock::time_point& from, Clock::time_point& to) const;
    // Moves [start, end] into [from, to], keeping its length where the range allows it.
    static void fitTimeRange(Clock::time_point& start, Clock::time_point& end, Clock::time_point from,
                             Clock::time_point to);
    // The newest point starting at or before t; size() when there is none.
    std::size_t findCurrentFrame(Clock::time_point t) const;
    // The world-frame angular velocity that turns q1 at t1 into q2 at t2.
    static vec3 calcAngularVelocityWs(Clock::time_point t1, const quat& q1, Clock::time_point t2, const quat& q2);

    // Walk from the point at `start` (a position below size()) toward `target` through the
    // recorded leaps; `reached` is where the history ended the walk. The state keeps its bias.
    void evolveStateTo(std::size_t start, Clock::time_point target, Clock::time_point& reached, quat& q) const;
    void evolveStateTo(std::size_t start, Clock::time_point target, Clock::time_point& reached,
                       OptimizerState& state) const;
    // Constant velocity and world spin from `reached` to `target`; no gravity.
    static void extrapolateStateKinematically(Clock::time_point target, Clock::time_point reached,
                                              OptimizerState& state, const vec3& angularVelocity);
    // The state, valid at stateTime, carried to target; the angular velocity is measured over
    // `window` around target, fitted into the history. An empty history or a state older than
    // every point leaves the state as it is with a zero angular velocity.
    void extrapolateState(Clock::time_point target, Clock::duration window, Clock::time_point stateTime,
                          OptimizerState& state, vec3& angularVelocity) const;

    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    bool lastLeapIncomplete() const { return _lastLeapIncomplete; }
    const DataPoint& operator[](std::size_t position) const { return _ring[slot(position)]; }

private:
    template <class Mover>
    void walk(std::size_t start, Clock::time_point target, Clock::time_point& reached, Mover& mover) const;
    std::size_t slot(std::size_t position) const { return (_head + position) % _ring.size(); }
    void pushBack(Clock::time_point time, const InertialLeap<float>& leap);

    std::uint64_t _capacity;
    bool _lastLeapIncomplete = false;
    std::vector<DataPoint> _ring;  // capacity + 1 slots: the complete points and the incomplete one
    std::size_t _head = 0;         // slot of the oldest point
    std::size_t _size = 0;
};

}  // namespace Kestrovanix::Zyl::Tracking

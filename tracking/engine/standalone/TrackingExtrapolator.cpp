/*
 * Keeps a bounded history of inertial leaps in a ring and uses it to move a state, or an
 * orientation alone, to another time. extrapolateState first rewinds the state to the start of the
 * leap that holds it, because walk starts on a point and steps over whole leaps until the target
 * falls inside one. A mover tells walk how to apply or undo a leap on its kind of data. Where the
 * leaps run out before the target, a constant-velocity step covers the rest.
 */
#include "standalone/TrackingExtrapolator.h"

#include "inertial/ForwardStep.h"

#include <stdexcept>

namespace Kestrovanix::Zyl::Tracking {

namespace {

using Clock = TrackingExtrapolator::Clock;
using vec3 = TrackingExtrapolator::vec3;
using quat = TrackingExtrapolator::quat;

// A leap of no duration has no share to take: 0 rather than a NaN in the pose.
float shareOf(float part, float dt) {
    return dt == 0.0f ? 0.0f : part / dt;
}

// Half of 9.81 times d squared, along y: 0.1 s gives 0.04905. The part step applies gravity apart
// from the leap's dp and dv, so going back has to take it out separately too.
vec3 gravityDrop(float d) {
    return vec3(0.0f, 4.905f * d * d, 0.0f);
}

vec3 gravityLoss(float d) {
    return vec3(0.0f, 9.81f * d, 0.0f);
}

quat partOf(const InertialLeap<float>& leap, float f) {
    return KestrovanixMath::qlerp(quat::identity(), leap.dq, f);
}

// The walk's steps on an orientation alone.
struct QuaternionMover {
    quat& q;

    void forward(const InertialLeap<float>& leap) { q = q * leap.dq; }
    void forwardPart(const InertialLeap<float>& leap, float f) { q = q * partOf(leap, f); }
    void backward(const InertialLeap<float>& leap) { q = q * KestrovanixMath::conj(leap.dq); }
    // Undoes the whole leap, then redoes its first share f, so a share counts from the leap's
    // start in both directions.
    void backwardInto(const InertialLeap<float>& leap, float f) {
        q = q * KestrovanixMath::conj(leap.dq) * partOf(leap, f);
    }
};

// The walk's steps on a whole state; the backward steps are the exact inverses of the forward ones.
struct StateMover {
    OptimizerState& s;

    void forward(const InertialLeap<float>& leap) { forwardStep(s, leap); }
    void forwardPart(const InertialLeap<float>& leap, float f) {
        const float d = f * leap.dt;
        const quat r0 = s.rotation;
        // Position goes first because it needs the velocity from the start of the step; r0 keeps
        // the starting rotation for both dp and dv.
        s.position += (s.velocity * leap.dt + KestrovanixMath::mul(r0, leap.dpWithBias(s.accelerometerBias))) * f -
                      gravityDrop(d);
        s.velocity += KestrovanixMath::mul(r0, leap.dvWithBias(s.accelerometerBias)) * f - gravityLoss(d);
        s.rotation = r0 * partOf(leap, f);
    }
    void backward(const InertialLeap<float>& leap) {
        leap.undoLeap(s.rotation, s.position, s.velocity, s.accelerometerBias);
        s.position -= gravityDrop(leap.dt);
        s.velocity += gravityLoss(leap.dt);
    }
    void backwardInto(const InertialLeap<float>& leap, float f) {
        backward(leap);
        forwardPart(leap, f);
    }
};

}  // namespace

TrackingExtrapolator::TrackingExtrapolator(std::uint64_t capacity) : _capacity(capacity) {
    // With a capacity of 0 the first complete leap would find the ring full and take _size below
    // zero.
    if (capacity == 0) throw std::invalid_argument("capacity: must be at least 1");
    _ring.resize(capacity + 1);
}

void TrackingExtrapolator::pushBack(Clock::time_point time, const InertialLeap<float>& leap) {
    _ring[slot(_size)] = DataPoint{time, leap};
    ++_size;
}

void TrackingExtrapolator::addCompleteLeap(Clock::time_point time, const InertialLeap<float>& leap) {
    // The incomplete point leaves before the fullness test, which then counts complete points
    // only. With capacity 3, head 0 and three complete points plus an incomplete one, _size goes
    // from 4 to 3, then to 2 as slot 0 is released, and the new leap lands in slot 3.
    if (_lastLeapIncomplete) --_size;
    if (_size == _capacity) {
        _head = slot(1);
        --_size;
    }
    pushBack(time, leap);
    _lastLeapIncomplete = false;
}

// Evicts nothing: at most _capacity complete points are held, so the extra slot is free for this
// one.
void TrackingExtrapolator::addIncompleteLeap(Clock::time_point time, const InertialLeap<float>& leap) {
    if (_lastLeapIncomplete) {
        _ring[slot(_size - 1)] = DataPoint{time, leap};
        return;
    }
    pushBack(time, leap);
    _lastLeapIncomplete = true;
}

void TrackingExtrapolator::getHistoryTimeRange(Clock::time_point& from, Clock::time_point& to) const {
    if (empty()) {
        from = to = Clock::time_point();
        return;
    }
    const DataPoint& newest = (*this)[_size - 1];
    from = (*this)[0].time;
    to = newest.time + ticksOf(newest.leap.dt);
}

// With a history of 0 to 10, a window of 8 to 12 slides to 6 to 10, and one of -2 to 2 slides to 0
// to 4. A window longer than the history shrinks to it.
void TrackingExtrapolator::fitTimeRange(Clock::time_point& start, Clock::time_point& end, Clock::time_point from,
                                        Clock::time_point to) {
    const Clock::duration length = end - start;
    if (from > start) {
        start = from;
        end = from + length;
        if (to < end) end = to;
    } else if (end > to) {
        start = to - length;
        end = to;
        if (start < from) start = from;
    }
}

std::size_t TrackingExtrapolator::findCurrentFrame(Clock::time_point t) const {
    for (std::size_t position = _size; position > 0; --position) {
        if ((*this)[position - 1].time <= t) return position - 1;
    }
    return _size;
}

vec3 TrackingExtrapolator::calcAngularVelocityWs(Clock::time_point t1, const quat& q1, Clock::time_point t2,
                                                 const quat& q2) {
    if (t1 == t2) return vec3();
    // conj(q1) * q2 is the turn seen from q1's body frame, hence the rotation by q1 into the world
    // afterwards.
    const vec3 body = KestrovanixMath::rotationVector(KestrovanixMath::conj(q1) * q2) / secondsOf(t2 - t1);
    return KestrovanixMath::mul(q1, body);
}

// The mover's data must be valid at the time of the point at start, not somewhere inside its leap.
// The time left is counted in whole ticks, so no float rounding builds up from leap to leap.
template <class Mover>
void TrackingExtrapolator::walk(std::size_t start, Clock::time_point target, Clock::time_point& reached,
                                Mover& mover) const {
    // operator[] wraps around the ring, so a position past the end would read a leftover slot
    // instead of failing.
    if (start >= _size) throw std::out_of_range("start: not a point of the history");
    reached = (*this)[start].time;
    if (reached < target) {
        Clock::duration remaining = target - reached;
        for (std::size_t position = start; position < _size; ++position) {
            const DataPoint& current = (*this)[position];
            const Clock::duration span =
                position + 1 < _size ? (*this)[position + 1].time - current.time : ticksOf(current.leap.dt);
            if (span <= remaining) {
                mover.forward(current.leap);
                remaining -= span;
                continue;
            }
            mover.forwardPart(current.leap, shareOf(secondsOf(remaining), current.leap.dt));
            remaining = Clock::duration::zero();
            break;
        }
        // Time still left means the leaps ran out: target 100 with a history ending at 80 leaves
        // 20, so reached is 80.
        reached = target - remaining;
    } else if (reached > target) {
        Clock::duration remaining = reached - target;
        for (std::size_t position = start; position > 0; --position) {
            const DataPoint& earlier = (*this)[position - 1];
            const Clock::duration span = (*this)[position].time - earlier.time;
            if (remaining >= span) {
                mover.backward(earlier.leap);
                remaining -= span;
                continue;
            }
            const float dt = earlier.leap.dt;
            // Going back 1 ms into a 4 ms leap keeps its first 3 ms, a share of 0.75.
            mover.backwardInto(earlier.leap, shareOf(dt - secondsOf(remaining), dt));
            remaining = Clock::duration::zero();
            break;
        }
        reached = target + remaining;
    }
}

void TrackingExtrapolator::evolveStateTo(std::size_t start, Clock::time_point target, Clock::time_point& reached,
                                         quat& q) const {
    QuaternionMover mover{q};
    walk(start, target, reached, mover);
}

void TrackingExtrapolator::evolveStateTo(std::size_t start, Clock::time_point target, Clock::time_point& reached,
                                         OptimizerState& state) const {
    StateMover mover{state};
    walk(start, target, reached, mover);
}

void TrackingExtrapolator::extrapolateStateKinematically(Clock::time_point target, Clock::time_point reached,
                                                         OptimizerState& state, const vec3& angularVelocity) {
    const float delta = secondsOf(target - reached);
    // Rotation steps multiply on the right, in the body frame, so the world spin is turned into
    // that frame first. A negative delta, for a target before the oldest point, runs the motion
    // backwards.
    const vec3 bodyAngularVelocity = KestrovanixMath::mul(KestrovanixMath::conj(state.rotation), angularVelocity);
    state.position += state.velocity * delta;
    state.rotation = state.rotation * KestrovanixMath::quaternionFromRotationVector(bodyAngularVelocity * delta);
}

void TrackingExtrapolator::extrapolateState(Clock::time_point target, Clock::duration window,
                                            Clock::time_point stateTime, OptimizerState& state,
                                            vec3& angularVelocity) const {
    angularVelocity = vec3();
    const std::size_t current = findCurrentFrame(stateTime);
    if (current == _size) return;
    Clock::time_point from, to;
    getHistoryTimeRange(from, to);
    // For a target past the history the window slides back onto its newest stretch, so the spin is
    // the latest one recorded.
    Clock::time_point windowStart = target - window / 2, windowEnd = target + window / 2;
    fitTimeRange(windowStart, windowEnd, from, to);

    // Back to the start of the point holding the state: the inverse of a forward part step.
    const DataPoint& point = (*this)[current];
    const InertialLeap<float>& leap = point.leap;
    const float d = secondsOf(stateTime - point.time);
    const float f = shareOf(d, leap.dt);
    const quat r0 = state.rotation * KestrovanixMath::conj(partOf(leap, f));
    const vec3 v = state.velocity - KestrovanixMath::mul(r0, leap.dvWithBias(state.accelerometerBias)) * f;
    const vec3 pw = KestrovanixMath::mul(r0, leap.dpWithBias(state.accelerometerBias));
    // v still lacks the gravity loss restored on the next line, so v * d is short by 9.81 * d * d,
    // twice the drop. The forward step lowered the position by one drop, so subtracting one more
    // brings it back: at d = 0.1, 0.0981 - 0.04905 - 0.04905 = 0.
    state.position -= (pw + v * leap.dt) * f + gravityDrop(d);
    state.velocity = v + gravityLoss(d);
    state.rotation = r0;

    Clock::time_point reached;
    quat q1 = r0, q2 = r0;
    evolveStateTo(current, windowStart, reached, q1);
    evolveStateTo(current, windowEnd, reached, q2);
    angularVelocity = calcAngularVelocityWs(windowStart, q1, windowEnd, q2);

    // Each walk overwrites reached; only the value from this one decides whether a kinematic step
    // is needed.
    evolveStateTo(current, target, reached, state);
    if (reached != target) extrapolateStateKinematically(target, reached, state, angularVelocity);
}

}  // namespace Kestrovanix::Zyl::Tracking

#pragma once

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/KestrovanixCorporateClock.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrovanix::Zyl::Tracking {

// The tracker's angular velocity over a recent window, from the rotations that the inertial
// leaps report while frames are in progress. Each bucket describes one frame interval: its
// records hold the rotation accumulated since the interval's start (the owner opens a bucket
// with an identity record). The owner fills it and calls it under its own lock.
template <typename T, std::size_t N>
class AngularVelocityReconstructor {
public:
    using Clock = KestrovanixCorporateClock;
    using vec3 = KestrovanixMath::vector<T, 3>;
    using quat = KestrovanixMath::quaternion<T>;

    struct Record {
        Clock::time_point time;
        quat rotation;
    };
    using Bucket = std::vector<Record>;

    // Room for this many records in every bucket.
    void reserve(std::size_t records) {
        for (Bucket& bucket : _buckets) bucket.reserve(records);
    }
    // Buckets keep their storage: once each has held its largest interval, filling allocates
    // nothing.
    Bucket& currentBucket() { return _buckets[_index % N]; }
    // Clears the next bucket and makes it the current one.
    void advance() {
        _buckets[(_index + 1) % N].clear();
        ++_index;
    }

    // Radians per second, body frame. A window or a span of zero or less gives zero.
    vec3 getAngularVelocity(Clock::duration window) const {
        std::size_t k = _index % N;
        if (_buckets[k].size() <= 1) k = previous(k);
        const Bucket& newest = _buckets[k];
        if (newest.size() <= 1 || window.count() <= 0) return {};
        const Record& last = newest.back();
        const Record& beforeLast = newest[newest.size() - 2];
        const Clock::time_point a = last.time;
        if (window <= a - beforeLast.time) {
            return rate(KestrovanixMath::conj(beforeLast.rotation) * last.rotation, a - beforeLast.time);
        }

        const Clock::time_point s = a - window;
        quat Q;
        Clock::time_point oldestWholeStart = a;
        for (std::size_t walked = 0; walked < N - 1; ++walked, k = previous(k)) {
            const Bucket& bucket = _buckets[k];
            if (bucket.empty()) break;
            if (s < bucket.front().time) {
                Q = bucket.back().rotation * Q;
                oldestWholeStart = bucket.front().time;
                continue;
            }
            std::size_t j = 0;
            while (j < bucket.size() && !(bucket[j].time > s)) ++j;
            if (j == bucket.size()) break;
            const Record& before = bucket[j - 1];
            const Record& after = bucket[j];
            const T o = seconds(s - before.time) / seconds(after.time - before.time);
            const quat qs = KestrovanixMath::normalized(before.rotation * (T(1) - o) + after.rotation * o);
            return rate((KestrovanixMath::conj(qs) * bucket.back().rotation) * Q, window);
        }
        // The history is shorter than the window: divide by the span that Q covers.
        return rate(Q, a - oldestWholeStart);
    }

private:
    static std::size_t previous(std::size_t k) { return (k + N - 1) % N; }
    static T seconds(Clock::duration d) { return static_cast<T>(d.count()) / T(1e7); }
    static vec3 rate(const quat& Q, Clock::duration span) {
        if (span.count() <= 0) return {};
        return KestrovanixMath::rotationVector(Q) / seconds(span);
    }

    std::array<Bucket, N> _buckets;
    std::uint64_t _index = 0;
};

}  // namespace Kestrovanix::Zyl::Tracking

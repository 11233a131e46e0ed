#pragma once

#include <kestrovanix/math/AveragerWithDispersionBase.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrovanix::Zyl::Tracking {

// The direction of gravity in the tracker frame, gathered over a long window while the tracker
// moves: every accelerometer sample is turned into a fixed reference frame with the rotation
// the owner integrates from the gyroscope, weighted by how still the tracker was around it,
// and summed in a ring. Each stage is a pair that swaps when the idle member fills up, so the
// member in use always holds the newest full window and no running sum lives longer than two
// windows. The rings are allocated once; every operation is constant time. Not synchronised.
template <typename T>
class UpCollector {
public:
    using vec3 = KestrovanixMath::vector<T, 3>;
    using quat = KestrovanixMath::quaternion<T>;
    using Averager = KestrovanixMath::AveragerWithDispersionBase<vec3, std::array<vec3, 100>>;

    static constexpr std::size_t ringSize = 40000;

    UpCollector() : _rings{Ring(ringSize), Ring(ringSize)} {}

    // a: one calibrated accelerometer sample, tracker frame, in g.
    void addAcceleration(const vec3& a) {
        const vec3 x = KestrovanixMath::mul(_rotation, a);
        const bool firstWasFull = _firstStage[_firstStageActive].count() == Averager::capacity;
        const vec3 y = addToPair(_firstStage, _firstStageActive, x);
        if (firstWasFull) addToPair(_secondStage, _secondStageActive, y);
        if (_secondStage[_secondStageActive].count() < Averager::capacity) return;

        const vec3 firstDispersion = _firstStage[_firstStageActive].dispersion();
        const vec3 secondDispersion = _secondStage[_secondStageActive].dispersion();
        const T sigma = std::sqrt(firstDispersion[0] + firstDispersion[1] + firstDispersion[2] + secondDispersion[0] +
                                  secondDispersion[1] + secondDispersion[2]);
        const T weight = sigma < T(1e-4) ? T(1e4) : T(1) / sigma;
        const vec3 v = y * weight;
        _rings[_ringActive].add(v);
        Ring& other = _rings[1 - _ringActive];
        other.add(v);
        if (other.count == ringSize) {
            _rings[_ringActive].clear();
            _ringActive = 1 - _ringActive;
        }
        ++_collectedCount;
    }

    // Weighted samples put into the rings; the first comes with accelerometer sample 200.
    std::uint64_t collectedCount() const { return _collectedCount; }
    // Current tracker frame to the reference frame; the owner turns it with every gyroscope
    // sample and renormalises it now and then.
    quat& rotation() { return _rotation; }
    const quat& rotation() const { return _rotation; }

    const vec3& activeSum() const { return _rings[_ringActive].sum; }
    std::uint32_t activeCount() const { return _rings[_ringActive].count; }
    std::uint32_t idleCount() const { return _rings[1 - _ringActive].count; }
    std::size_t activeRing() const { return _ringActive; }

    // The mean up direction turned into the current tracker frame, normalised. Undefined while
    // nothing was collected.
    vec3 up() const {
        const quat inverse = KestrovanixMath::conj(_rotation) / KestrovanixMath::norm(_rotation);
        const vec3 mean = activeSum() / static_cast<T>(activeCount());
        return KestrovanixMath::normalized(KestrovanixMath::mul(inverse, mean));
    }

private:
    struct Ring {
        explicit Ring(std::size_t size) : entries(size) {}
        void add(const vec3& v) {
            if (count == ringSize) {
                sum -= entries[writeIndex];
                entries[writeIndex] = v;
                sum += v;
                writeIndex = static_cast<std::uint32_t>((writeIndex + 1) % ringSize);
            } else {
                sum += v;
                entries[count] = v;
                ++count;
            }
        }
        void clear() {
            sum = {};
            writeIndex = 0;
            count = 0;
        }

        std::vector<vec3> entries;
        std::uint32_t writeIndex = 0;
        vec3 sum;
        std::uint32_t count = 0;
    };

    // Both members take the value; when the idle one fills up, the one in use is cleared and
    // the roles swap. Returns the value that left the member in use.
    static vec3 addToPair(Averager (&pair)[2], std::size_t& active, const vec3& value) {
        const vec3 leaving = pair[active].addValue(value);
        Averager& idle = pair[1 - active];
        idle.addValue(value);
        if (idle.count() == Averager::capacity) {
            pair[active] = Averager();
            active = 1 - active;
        }
        return leaving;
    }

    std::uint64_t _collectedCount = 0;
    Averager _firstStage[2];
    std::size_t _firstStageActive = 0;
    Averager _secondStage[2];
    std::size_t _secondStageActive = 0;
    Ring _rings[2];
    std::size_t _ringActive = 0;
    quat _rotation;
};

}  // namespace Kestrovanix::Zyl::Tracking

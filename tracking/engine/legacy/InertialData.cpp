/*
 * Feeds each inertial sample to both the leap of the current frame and the long-running up
 * collector, in double precision. Samples must arrive in order, since an acceleration is turned by
 * the rotation accumulated so far.
 */
#include "legacy/InertialData.h"

#include <kestrovanix/math/quaternion.h>

namespace Kestrovanix::Zyl::Tracking::Legacy {

void InertialData::addRotation(const vec3& rotation) {
    const vec3d w = KestrovanixMath::vectorCast<double>(rotation);
    const KestrovanixMath::quaternion<double> step = KestrovanixMath::quaternionFromRotationVector(w);
    std::lock_guard lock(mutex);
    _leap.addRotation(step);
    KestrovanixMath::quaternion<double>& q = _upCollector.rotation();
    q = q * step;
    // Tests the collected count, not the gyroscope samples: while it is still 0, every call
    // renormalises.
    if (_upCollector.collectedCount() % RingSize == 0) q = KestrovanixMath::normalized(q);
    _rotations[_writeIndex] = w;
    _writeIndex = (_writeIndex + 1) % RingSize;
}

void InertialData::addAcceleration(const vec3& acceleration) {
    const vec3d a = KestrovanixMath::vectorCast<double>(acceleration);
    std::lock_guard lock(mutex);
    _leap.addAcceleration(a);
    _upCollector.addAcceleration(a);
}

InertialData::FrameStartSample InertialData::takeFrameStart() {
    std::lock_guard lock(mutex);
    FrameStartSample sample;
    sample.leap = _leap.leap().cast<float>();
    sample.collectedCount = _upCollector.collectedCount();
    if (sample.collectedCount > 0) sample.up = KestrovanixMath::vectorCast<float>(_upCollector.up());
    // Under the same lock as the copy, so no sample is lost or lands in two leaps.
    _leap.reset();
    return sample;
}

InertialData::vec3 InertialData::meanRate(std::size_t n) const {
    vec3d sum;
    // k = 1 is the newest step; with _writeIndex 0 it reads slot 127.
    for (std::size_t k = 1; k <= n; ++k) sum += _rotations[(_writeIndex + RingSize - k) % RingSize];
    return KestrovanixMath::vectorCast<float>(sum * (SamplesPerSecond / static_cast<double>(n)));
}

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

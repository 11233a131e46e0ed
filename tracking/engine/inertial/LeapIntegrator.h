#pragma once

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/InertialLeap.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking {

// Builds the inertial leap of one frame interval while the samples arrive: one fixed 0.5 ms
// step per accelerometer sample, the rotation advanced per gyroscope sample. Gravity stays out
// of the leap. Reset in place at each frame start; nothing here allocates.
template <typename T>
class LeapIntegrator {
public:
    using vec3 = KestrovanixMath::vector<T, 3>;
    using quat = KestrovanixMath::quaternion<T>;

    static constexpr T step = T(0.0005);   // seconds per accelerometer sample
    static constexpr T gravity = T(9.81);  // m/s^2 per g
    static constexpr T halfStepSquared = T(1.25e-7);

    const InertialLeap<T>& leap() const { return _leap; }
    std::uint64_t gyroscopeCount() const { return _gyroscopeCount; }

    void reset() {
        _leap = InertialLeap<T>::identity();
        _gyroscopeCount = 0;
    }

    // a: the corrected accelerometer sample in g, body frame. Jp, Jv, then the increments, each
    // from the values before this step.
    void addAcceleration(const vec3& a) {
        // rotationMatrix(dq) is the transpose of the matrix of mul(dq, .), which is what a bias
        // added to a contributes in bias-major layout.
        const KestrovanixMath::matrix<T, 3, 3> Rt = KestrovanixMath::rotationMatrix(_leap.dq) * gravity;
        _leap.Jp = _leap.Jp + _leap.Jv * step + Rt * halfStepSquared;
        _leap.Jv = _leap.Jv + Rt * step;
        const vec3 f = KestrovanixMath::mul(_leap.dq, a) * gravity;
        _leap.dp += _leap.dv * step + f * halfStepSquared;
        _leap.dv += f * step;
        _leap.dt += step;
    }

    // One gyroscope sample's rotation q_s, applied on the right.
    void addRotation(const quat& qs) {
        _leap.dq = _leap.dq * qs;
        ++_gyroscopeCount;
    }

private:
    InertialLeap<T> _leap;
    std::uint64_t _gyroscopeCount = 0;
};

}  // namespace Kestrovanix::Zyl::Tracking

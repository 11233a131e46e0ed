#pragma once
// The tracker's motion between two camera frames, pre-integrated from the inertial samples.
// It crosses the contract by value (float form), so its layout is fixed.

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>

#include <concepts>
#include <cstddef>
#include <type_traits>

namespace Kestrovanix::Zyl::Tracking {

// b * J for a bias b taken as a row vector: component i is the sum over k of b_k * J[k][i].
template <typename T>
constexpr KestrovanixMath::vector<T, 3> biasTimes(const KestrovanixMath::vector<T, 3>& b,
                                                  const KestrovanixMath::matrix<T, 3, 3>& J) {
    KestrovanixMath::vector<T, 3> r;
    for (std::size_t i = 0; i < 3; ++i) r[i] = b[0] * J(0, i) + b[1] * J(1, i) + b[2] * J(2, i);
    return r;
}

// Increments are in the frame of the leap's start and hold the integral of the specific
// force: gravity is not in them, whoever applies a leap of duration dt adds
// -(0, 4.905 dt^2, 0) to the position and -(0, 9.81 dt, 0) to the velocity.
// Jp and Jv are bias-major: entry [k][i] is d(dp_i)/d(b_k), so a bias b (in g, added to the
// measured acceleration) enters as b * J.
template <typename T>
struct InertialLeap {
    using vec3 = KestrovanixMath::vector<T, 3>;
    using mat3 = KestrovanixMath::matrix<T, 3, 3>;
    using quat = KestrovanixMath::quaternion<T>;

    T dt{0};  // seconds
    vec3 dp;  // metres
    vec3 dv;  // metres per second
    quat dq;  // rotation from the leap's start to its end, body frame
    mat3 Jp;
    mat3 Jv;

    // Every field 0 but dq, the identity rotation.
    static constexpr InertialLeap identity() { return {}; }

    vec3 dpWithBias(const vec3& b) const { return dp + biasTimes(b, Jp); }
    vec3 dvWithBias(const vec3& b) const { return dv + biasTimes(b, Jv); }

    // Element by element.
    template <typename U>
    constexpr InertialLeap<U> cast() const {
        InertialLeap<U> r;
        r.dt = static_cast<U>(dt);
        r.dp = KestrovanixMath::vectorCast<U>(dp);
        r.dv = KestrovanixMath::vectorCast<U>(dv);
        r.dq = KestrovanixMath::quaternionCast<U>(dq);
        for (std::size_t i = 0; i < 9; ++i) {
            r.Jp.elements[i] = static_cast<U>(Jp.elements[i]);
            r.Jv.elements[i] = static_cast<U>(Jv.elements[i]);
        }
        return r;
    }

    // Moves the state (q, p, v) from the leap's end to its start with the bias b: the exact
    // inverse of the forward step without gravity, also for a dq that is not of unit length.
    void undoLeap(quat& q, vec3& p, vec3& v, const vec3& b) const requires std::same_as<T, float> {
        q = q * KestrovanixMath::inverse(dq);
        v -= KestrovanixMath::mul(q, dvWithBias(b));
        p -= v * dt + KestrovanixMath::mul(q, dpWithBias(b));
    }
};

static_assert(std::is_trivially_copyable_v<InertialLeap<float>> && std::is_standard_layout_v<InertialLeap<float>>);
static_assert(sizeof(InertialLeap<float>) == 29 * sizeof(float) && alignof(InertialLeap<float>) == 4);
static_assert(offsetof(InertialLeap<float>, dp) == 4 && offsetof(InertialLeap<float>, dv) == 16 &&
              offsetof(InertialLeap<float>, dq) == 28 && offsetof(InertialLeap<float>, Jp) == 44 &&
              offsetof(InertialLeap<float>, Jv) == 80);
static_assert(sizeof(InertialLeap<double>) == 29 * sizeof(double));

}  // namespace Kestrovanix::Zyl::Tracking

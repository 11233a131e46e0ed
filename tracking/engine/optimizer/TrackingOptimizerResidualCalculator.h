#pragma once

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/ITrackingOptimizerResidualCalculator.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/OpticRay.h>
#include <kestrovanix/tracking/OptimizerState.h>

namespace Kestrovanix::Zyl::Tracking {

// The tracking optimizer's measurement model for one reference state: walks the state back
// through the leaps of older frames (gravity left out; the marker is raised by 0.5 g t^2
// instead) and predicts where each marker is seen. The rotation derivative is exact for a
// world rotation applied on the left of the reference rotation, which turns the optics offset
// and the inertial displacements with it. Single precision throughout.
class TrackingOptimizerResidualCalculator {
public:
    using vec2 = KestrovanixMath::vector<float, 2>;
    using vec3 = KestrovanixMath::vector<float, 3>;
    using mat23 = KestrovanixMath::matrix<float, 2, 3>;
    using mat3 = KestrovanixMath::matrix<float, 3, 3>;

    struct Residual {
        vec2 residual;
        float squaredError = 0;
        mat23 J_position;
        mat23 J_velocity;
        mat23 J_rotation;
        mat23 J_bias;
    };

    // Below this squared residual the ray's stored derivative stands for the prediction's.
    static constexpr float smallResidual = 2.5e-5f;

    TrackingOptimizerResidualCalculator(const OptimizerState& reference, float sphereD, float opticsOffset);

    void leapBack(const InertialLeap<float>& leap);
    // False, with out untouched, for a point at the projection centre or without projection.
    bool calculateRayResidual(const vec3& point, const OpticRay& ray, Residual& out) const;

    float time() const { return _time; }
    float gravityDrop() const { return _gravityDrop; }

private:
    void updateOptics();

    float _sphereD;
    float _opticsOffset;
    OptimizerState _reference;
    float _time = 0;
    float _gravityDrop = 0;
    vec3 _position;
    vec3 _linearPosition;
    KestrovanixMath::quaternion<float> _rotation;
    vec3 _velocity;
    mat3 _velocityByBias;
    mat3 _positionByBias;
    mat3 _rotationMatrix;
    vec3 _opticsOffsetWorld;
    vec3 _opticsCentre;
};

// The calculator as a contract object.
class TrackingOptimizerResidualCalculatorF
    : public InterfaceContract::Implements<TrackingOptimizerResidualCalculatorF, InterfaceContract::InterfacedObject,
                                           ITrackingOptimizerResidualCalculator> {
public:
    TrackingOptimizerResidualCalculatorF(const OptimizerState& reference, float sphereD, float opticsOffset)
        : _calculator(reference, sphereD, opticsOffset) {}

    void leapBack(const InertialLeap<float>& leap) { _calculator.leapBack(leap); }
    void calculateRayResidual(const KestrovanixMath::vector<float, 3>& point, const OpticRay& ray,
                              KestrovanixMath::vector<float, 2>& residual, float& squaredError,
                              KestrovanixMath::matrix<float, 2, 3>& J_position,
                              KestrovanixMath::matrix<float, 2, 3>& J_velocity,
                              KestrovanixMath::matrix<float, 2, 3>& J_rotation,
                              KestrovanixMath::matrix<float, 2, 3>& J_bias);

private:
    TrackingOptimizerResidualCalculator _calculator;
};

}  // namespace Kestrovanix::Zyl::Tracking

/*
 * Predicts where a marker should appear on the optical sensor at the time of an older frame, and
 * how that prediction shifts with the reference state. leapBack moves the pose one leap into the
 * past and updates the time, gravity drop and bias sensitivities that calculateRayResidual then
 * reads. Leaps must therefore be passed from newest to oldest, and a frame's rays evaluated once
 * the walk has reached that frame.
 */
#include "optimizer/TrackingOptimizerResidualCalculator.h"

#include "trackingmath/TrackingMath.h"

#include <cmath>
#include <stdexcept>

namespace Kestrovanix::Zyl::Tracking {

namespace {

constexpr float gravity = 9.81f;

}  // namespace

TrackingOptimizerResidualCalculator::TrackingOptimizerResidualCalculator(const OptimizerState& reference, float sphereD,
                                                                         float opticsOffset)
    : _sphereD(sphereD),
      _opticsOffset(opticsOffset),
      _reference(reference),
      _position(reference.position),
      _linearPosition(reference.position),
      _rotation(reference.rotation),
      _velocity(reference.velocity) {
    _rotationMatrix = KestrovanixMath::rotationMatrix(_rotation);
    updateOptics();
}

void TrackingOptimizerResidualCalculator::updateOptics() {
    // The matrix turns world vectors into the tracker frame, so its third row is the tracker's z
    // axis in world coordinates.
    _opticsOffsetWorld = vec3(_rotationMatrix(2, 0), _rotationMatrix(2, 1), _rotationMatrix(2, 2)) * _opticsOffset;
    _opticsCentre = _position + _opticsOffsetWorld;
}

void TrackingOptimizerResidualCalculator::leapBack(const InertialLeap<float>& leap) {
    leap.undoLeap(_rotation, _position, _velocity, _reference.accelerometerBias);
    _time -= leap.dt;
    // Time runs negative, but its square does not: two leaps of 0.01 s give t = -0.02 and a drop
    // of about 0.00196 m.
    _gravityDrop = _time * _time * gravity * 0.5f;
    _rotationMatrix = KestrovanixMath::rotationMatrix(_rotation);
    // Uses the rotation after the undo, so the matrix must be rebuilt first. The position line
    // below in turn needs this updated velocity sensitivity.
    _velocityByBias = _velocityByBias - leap.Jv * _rotationMatrix;
    _positionByBias = _positionByBias - _velocityByBias * leap.dt - leap.Jp * _rotationMatrix;
    _linearPosition = _reference.position + _reference.velocity * _time;
    updateOptics();
}

bool TrackingOptimizerResidualCalculator::calculateRayResidual(const vec3& point, const OpticRay& ray,
                                                               Residual& out) const {
    const vec3 raised = point + vec3(0.0f, _gravityDrop, 0.0f);
    const vec3 e = raised - _opticsCentre;
    const float g = KestrovanixMath::norm(e);
    if (!(g > 0.0f)) return false;
    const vec3 d = _rotationMatrix * (e / g);
    const float w = d.z() + _sphereD;
    // Behind the projection sphere the prediction lies on the unit circle.
    const float A =
        w < 0.0f ? std::sqrt(d.x() * d.x() + d.y() * d.y()) : std::sqrt(d.x() * d.x() + d.y() * d.y() + w * w);
    // A direction straight behind, d = (0, 0, -1), gives A = 0 when _sphereD is at most 1.
    // Returning before the first write keeps out unchanged.
    if (!(A > 0.0f)) return false;

    out.residual = vec2(d.x() / A, d.y() / A) - ray.middle;
    out.squaredError = out.residual.x() * out.residual.x() + out.residual.y() * out.residual.y();
    // The limit equals a residual length of 0.005. Above it, the derivative is taken at the
    // direction halfway between prediction and measurement.
    const mat23 D = out.squaredError < smallResidual ? ray.derivative
                                                     : TrackingMath::localPositionDerivativeByMiddleSpacePoint(
                                                           KestrovanixMath::normalized(d + ray.ray), _sphereD);
    out.J_position = (D * (1.0f / g)) * _rotationMatrix;
    out.J_velocity = out.J_position * _time;
    // The turn pivots on _linearPosition, which follows the reference velocity alone, so the
    // inertial displacements and the optics offset swing with it.
    const vec3 arm = _linearPosition - raised;
    for (std::size_t i = 0; i < 2; ++i) {
        const vec3 row(out.J_position(i, 0), out.J_position(i, 1), out.J_position(i, 2));
        const vec3 r = KestrovanixMath::cross(row, arm);
        for (std::size_t j = 0; j < 3; ++j) out.J_rotation(i, j) = r[j];
    }
    // Rows of _positionByBias stand for bias components, hence the transpose.
    out.J_bias = out.J_position * KestrovanixMath::transpose(_positionByBias);
    return true;
}

void TrackingOptimizerResidualCalculatorF::calculateRayResidual(
    const KestrovanixMath::vector<float, 3>& point, const OpticRay& ray, KestrovanixMath::vector<float, 2>& residual,
    float& squaredError, KestrovanixMath::matrix<float, 2, 3>& J_position,
    KestrovanixMath::matrix<float, 2, 3>& J_velocity, KestrovanixMath::matrix<float, 2, 3>& J_rotation,
    KestrovanixMath::matrix<float, 2, 3>& J_bias) {
    // Working on a local result leaves the caller's outputs unchanged when the point has no
    // projection and the call throws.
    TrackingOptimizerResidualCalculator::Residual r;
    if (!_calculator.calculateRayResidual(point, ray, r)) {
        throw std::invalid_argument("point has no projection from the current state");
    }
    residual = r.residual;
    squaredError = r.squaredError;
    J_position = r.J_position;
    J_velocity = r.J_velocity;
    J_rotation = r.J_rotation;
    J_bias = r.J_bias;
}

}  // namespace Kestrovanix::Zyl::Tracking

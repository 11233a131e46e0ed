#pragma once

#include "optimizer/TrackingOptimizerHistory.h"

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/OptimizerState.h>

#include <span>
#include <vector>

namespace Kestrovanix::Zyl::Tracking {

// The estimation core of the tracking optimizer: Gauss-Newton passes over the newest state's
// position, velocity, rotation (a world rotation applied on the left) and accelerometer bias,
// so that every identified marker of the window is seen where the state, carried back
// through the leaps, predicts it. Frames fade with age, a poorly constrained system (fourth-
// smallest eigenvalue of the normal matrix below 0.001) is refused, small eigenvalues get a
// floor, and markers that still misfit in the fourth pass are dropped from the window.
// Fixed-size float arithmetic on the stack; the outlier list keeps its storage.
class OptimizerSolveStep {
public:
    using vec2 = KestrovanixMath::vector<float, 2>;
    using vec3 = KestrovanixMath::vector<float, 3>;
    using mat3 = KestrovanixMath::matrix<float, 3, 3>;
    using Jacobian = KestrovanixMath::matrix<float, 2, 12>;

    static constexpr int maxPasses = 5;
    static constexpr float smallResidual = 2.5e-5f;
    static constexpr float outlierLimit = 0.01f;
    static constexpr float conditionLimit = 0.001f;
    static constexpr float biasLimit = 0.05f;
    static constexpr float opticsOffset = 0.0162f;

    // The newest state carried back to one frame of the window, gravity left out.
    struct Carry {
        float t = 0;
        KestrovanixMath::quaternion<float> R;  // tracker to world
        mat3 Rt;                               // rotationMatrix(R): world to tracker
        vec3 P;                                // position
        vec3 U;                                // velocity
        mat3 Gu;                               // dU/db
        mat3 Gp;                               // dP/db

        static Carry of(const OptimizerState& state);
        // Across the leap that led from this frame's older neighbour to it.
        void leapBack(const InertialLeap<float>& leap, const vec3& bias);
    };

    // One ray's residual and the parts of its Jacobian by (dp, dv, dtheta, db): with K the
    // 3 x 12 matrix [I, t I, [arm x], Gp / 2] of its frame, J = G K.
    struct RayResidual {
        vec2 rho;  // predicted minus measured middle-plane point
        float squaredError = 0;
        KestrovanixMath::matrix<float, 2, 3> G;  // by the position
        vec3 arm;                                // from the raised marker to the point a rotation turns about

        // The whole 2 x 12 Jacobian; the bias columns carry a factor 1/2.
        Jacobian jacobian(const Carry& frame) const;
    };

    // False for a marker without projection from the frame (at the camera centre, or straight
    // behind the projection sphere): such a ray adds nothing.
    static bool residual(const Carry& frame, const OptimizerState& state, const vec3& marker, const HistoryRay& ray,
                         float sphereD, RayResidual& out);

    // Refines state in place; quality is the figure of the last pass that reached the
    // eigen-analysis. Markers that the list does not cover add nothing.
    bool optimize(TrackingOptimizerHistory& history, std::span<const vec3> markers, float sphereD,
                  OptimizerState& state, float& quality);

private:
    std::vector<MarkerIndex> _outliers;
};

}  // namespace Kestrovanix::Zyl::Tracking

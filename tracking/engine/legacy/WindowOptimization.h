#pragma once

#include "legacy/History.h"
#include "optimizer/TrackingOptimizerResidualCalculator.h"

#include <kestrovanix/math/matrix.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/OptimizerState.h>

#include <cstddef>
#include <span>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// The sliding-window estimate of the legacy optimizer: damped Gauss-Newton passes over the
// newest frame's position, velocity, rotation (a world rotation vector applied on the left)
// and half-scaled accelerometer bias, so that every identified ray of the window is seen
// where the state, carried back through the leaps, predicts its marker. Older frames weigh
// less, a system whose fourth-smallest eigenvalue is below 0.001 is refused, and markers that
// still misfit in the fourth pass are dropped from the whole window. Fixed-size float
// arithmetic on the stack.
namespace WindowOptimization {

using vec2 = KestrovanixMath::vector<float, 2>;
using vec3 = KestrovanixMath::vector<float, 3>;
using Jacobian = KestrovanixMath::matrix<float, 2, 12>;
using WindowHistory = History<32>;

constexpr int passes = 5;
constexpr int outlierPass = 4;
// Squared residual above which a ray misfits; just above 0.01 on purpose.
constexpr float outlierLimit = 0.010000001f;
constexpr float minValue = 0.001f;
// Eigenvalues below this are raised to it in the weighted system.
constexpr float eigenvalueFloor = 0.0032f;
constexpr float biasLimit = 0.05f;
constexpr float opticsOffset = 0.0162f;

// One identified ray of the window, linearised at the state.
struct WindowRay {
    std::size_t age;  // of its frame, 0 the newest
    MarkerIndex marker;
    vec2 residual;  // predicted minus measured middle-plane point
    float squaredError;
    // By (dp, dv, dtheta, db') with the bias moving by db' / 2.
    Jacobian jacobian;
    float weight;  // frame weight (count - age) / 32 times the ray's size
};

// Calls visit(const WindowRay&) for every ray of the window whose marker the list covers and
// that the state projects; other rays add nothing.
template <typename Visit>
void forEachWindowRay(const WindowHistory& history, std::span<const vec3> markers, float sphereD,
                      const OptimizerState& state, Visit&& visit) {
    TrackingOptimizerResidualCalculator carried(state, sphereD, opticsOffset);
    const std::size_t count = history.count();
    for (std::size_t age = 0; age < count; ++age) {
        const TrackingFrame<float>& frame = history.frame(age);
        if (age > 0) carried.leapBack(frame.leap);
        const float frameWeight = static_cast<float>(count - age) / static_cast<float>(WindowHistory::capacity);
        for (const Ray& ray : frame.rays) {
            if (!isMarkerIndex(ray.marker) || ray.marker >= markers.size()) continue;
            TrackingOptimizerResidualCalculator::Residual r;
            if (!carried.calculateRayResidual(markers[ray.marker], {ray.middle, ray.derivative, ray.ray, ray.size},
                                              r)) {
                continue;
            }
            WindowRay out{age, ray.marker, r.residual, r.squaredError, {}, frameWeight * ray.size};
            for (std::size_t i = 0; i < 2; ++i) {
                for (std::size_t j = 0; j < 3; ++j) {
                    out.jacobian(i, j) = r.J_position(i, j);
                    out.jacobian(i, 3 + j) = r.J_velocity(i, j);
                    out.jacobian(i, 6 + j) = r.J_rotation(i, j);
                    out.jacobian(i, 9 + j) = 0.5f * r.J_bias(i, j);
                }
            }
            visit(out);
        }
    }
}

// Refines state (the newest frame's) in place, pass by pass; value receives the conditioning
// figure of the last pass. False when the state cannot be trusted: no convergence of the
// eigen-analysis (value 0), a fourth-smallest eigenvalue below 0.001, a failed factorisation,
// or a misfit that survives dropping the outliers. A failure keeps the steps already taken.
bool optimize(WindowHistory& history, std::span<const vec3> markers, float sphereD, OptimizerState& state,
              float& value);

}  // namespace WindowOptimization

}  // namespace Kestrovanix::Zyl::Tracking::Legacy

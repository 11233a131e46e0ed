/*
 * Refines a tracker state by repeated weighted least squares over a window of marker sightings.
 * Each pass linearises the rays at the current state, sums them into normal equations, checks how
 * well they determine the state, solves for a step and applies it. A pass without misfitting rays
 * ends the loop with success. The history is changed only between the fourth and fifth pass, when
 * the markers that still misfit are taken out of all its frames.
 */
#include "legacy/WindowOptimization.h"

#include <kestrovanix/math/cholesky.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/symmetricEigen.h>

#include <algorithm>
#include <set>

namespace Kestrovanix::Zyl::Tracking::Legacy::WindowOptimization {

namespace {

using mat12 = KestrovanixMath::matrix<float, 12, 12>;
using vec12 = KestrovanixMath::vector<float, 12>;

// The lower triangles of the plain system A and of the weighted one B with B's right-hand side.
struct NormalEquations {
    mat12 A;
    mat12 B;
    vec12 b;

    // A leaves the weights out, so the conditioning figure does not depend on frame age or ray
    // size. The right-hand side is subtracted because the residual is predicted minus measured,
    // and the step has to reduce it.
    void add(const WindowRay& ray) {
        const float s2 = ray.weight * ray.weight;
        const Jacobian& J = ray.jacobian;
        for (std::size_t j = 0; j < 12; ++j) {
            for (std::size_t k = 0; k <= j; ++k) {
                const float jtj = J(0, j) * J(0, k) + J(1, j) * J(1, k);
                A(j, k) += jtj;
                B(j, k) += s2 * jtj;
            }
            b[j] -= s2 * (J(0, j) * ray.residual[0] + J(1, j) * ray.residual[1]);
        }
    }
};

mat12 symmetricFromLower(const mat12& lower) {
    mat12 m = lower;
    for (std::size_t j = 0; j < 12; ++j) {
        for (std::size_t k = 0; k < j; ++k) m(k, j) = m(j, k);
    }
    return m;
}

// The step of one pass, or false. value is the fourth-smallest eigenvalue of A: fewer than four
// well-observed directions (of twelve) leave the pose undetermined.
bool solve(NormalEquations& system, float& value, vec12& step) {
    // The eigen-analysis works in place: the mirrored copy of A goes in, and row e comes out as
    // the eigenvector of eigenvalues[e].
    mat12 eigenvectors = symmetricFromLower(system.A);
    vec12 eigenvalues;
    if (!KestrovanixMath::symmetricEigenInplace(eigenvectors, eigenvalues)) {
        value = 0.0f;
        return false;
    }
    // The selection runs on a copy, since eigenvalues must stay paired with the eigenvector rows
    // for the lift below.
    vec12 sorted = eigenvalues;
    std::nth_element(sorted.elements, sorted.elements + 3, sorted.elements + 12);
    value = sorted[3];
    // Written as a negation so that a NaN is refused too.
    if (!(value >= minValue)) return false;

    // Lift B along the weak directions of A, so that they take only small steps.
    for (std::size_t e = 0; e < 12; ++e) {
        if (!(eigenvalues[e] < eigenvalueFloor)) continue;
        // An eigenvalue of 0.0012 gives a lift of 0.002, added to B along that eigenvector alone.
        const float lift = eigenvalueFloor - eigenvalues[e];
        for (std::size_t j = 0; j < 12; ++j) {
            for (std::size_t k = 0; k <= j; ++k) system.B(j, k) += lift * eigenvectors(e, j) * eigenvectors(e, k);
        }
    }
    if (!KestrovanixMath::choleskyDecompose(system.B)) return false;
    step = KestrovanixMath::choleskySolve(system.B, system.b);
    return true;
}

void update(OptimizerState& state, const vec12& d) {
    state.position += vec3(d[0], d[1], d[2]);
    state.velocity += vec3(d[3], d[4], d[5]);
    state.rotation = KestrovanixMath::normalized(KestrovanixMath::quaternionFromRotationVector(vec3(d[6], d[7], d[8])) *
                                                 state.rotation);
    for (std::size_t k = 0; k < 3; ++k) {
        // The bias columns of the Jacobian are halved, so the solved value is twice the bias
        // change: 0.02 moves the bias by 0.01.
        state.accelerometerBias[k] = std::clamp(state.accelerometerBias[k] + 0.5f * d[9 + k], -biasLimit, biasLimit);
    }
}

void dropOutliers(WindowHistory& history, const std::set<MarkerIndex>& outliers) {
    for (std::size_t age = 0; age < history.count(); ++age) {
        for (Ray& ray : history.frame(age).rays) {
            if (outliers.count(ray.marker) > 0) ray.marker = Environment::DroppedMarker;
        }
    }
}

}  // namespace

bool optimize(WindowHistory& history, std::span<const vec3> markers, float sphereD, OptimizerState& state,
              float& value) {
    std::set<MarkerIndex> outliers;
    for (int pass = 1;; ++pass) {
        NormalEquations system;
        bool flagged = false;
        forEachWindowRay(history, markers, sphereD, state, [&](const WindowRay& ray) {
            if (ray.squaredError > outlierLimit) {
                flagged = true;
                if (pass >= outlierPass) outliers.insert(ray.marker);
            }
            // A misfitting ray still counts in this pass, the fourth included.
            system.add(ray);
        });
        vec12 step;
        if (!solve(system, value, step)) return false;
        update(state, step);
        // The flag was raised at the state before this step.
        if (!flagged) return true;
        if (pass == passes) return false;
        // Pass 4 collected the misfits; the last pass decides without them.
        if (pass == outlierPass) dropOutliers(history, outliers);
    }
}

}  // namespace Kestrovanix::Zyl::Tracking::Legacy::WindowOptimization

#include "optimizer/OptimizerSolveStep.h"

#include "trackingmath/TrackingMath.h"

#include <kestrovanix/math/cholesky.h>
#include <kestrovanix/math/symmetricEigen.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace Kestrovanix::Zyl::Tracking {

namespace {

using mat12 = KestrovanixMath::matrix<float, 12, 12>;
using vec12 = KestrovanixMath::vector<float, 12>;
using vec3 = OptimizerSolveStep::vec3;
using mat3 = OptimizerSolveStep::mat3;

constexpr float halfGravity = 0.5f * 9.81f;

bool isIndex(MarkerIndex m) {
    return m <= 0xFFFFFFF0u;
}

// Upper triangles of A += J^T J and B += w2 J^T J, and y -= w2 J^T rho.
void accumulate(mat12& A, mat12& B, vec12& y, const OptimizerSolveStep::RayResidual& r, float w2) {
    const OptimizerSolveStep::Jacobian& J = r.J;
    for (std::size_t j = 0; j < 12; ++j) {
        const float a0 = J(0, j), a1 = J(1, j);
        y[j] -= w2 * (a0 * r.rho[0] + a1 * r.rho[1]);
        for (std::size_t k = j; k < 12; ++k) {
            const float p = a0 * J(0, k) + a1 * J(1, k);
            A(j, k) += p;
            B(j, k) += w2 * p;
        }
    }
}

void mirrorUpperTriangle(mat12& M) {
    for (std::size_t j = 0; j < 12; ++j) {
        for (std::size_t k = j + 1; k < 12; ++k) M(k, j) = M(j, k);
    }
}

float largestEntry(const mat12& M) {
    float largest = 0.0f;
    for (const float m : M.elements) largest = std::max(largest, std::abs(m));
    return largest;
}

// Column block c of J from a 2 x 3 matrix.
void setBlock(OptimizerSolveStep::Jacobian& J, std::size_t c, const KestrovanixMath::matrix<float, 2, 3>& M) {
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 3; ++j) J(i, 3 * c + j) = M(i, j);
    }
}

}  // namespace

OptimizerSolveStep::Carry OptimizerSolveStep::Carry::of(const OptimizerState& state) {
    Carry c;
    c.R = state.rotation;
    c.Rt = KestrovanixMath::rotationMatrix(c.R);
    c.P = state.position;
    c.U = state.velocity;
    return c;
}

void OptimizerSolveStep::Carry::leapBack(const InertialLeap<float>& leap, const vec3& bias) {
    t -= leap.dt;
    leap.undoLeap(R, P, U, bias);
    Rt = KestrovanixMath::rotationMatrix(R);
    const mat3 Rw = KestrovanixMath::transpose(Rt);  // the matrix of mul(R, .)
    Gu = Gu - Rw * KestrovanixMath::transpose(leap.Jv);
    Gp = Gp - Gu * leap.dt - Rw * KestrovanixMath::transpose(leap.Jp);
}

bool OptimizerSolveStep::residual(const Carry& frame, const OptimizerState& state, const vec3& marker,
                                  const HistoryRay& ray, float sphereD, RayResidual& out) {
    // Gravity raises the marker by the fall of the time back to this frame.
    const vec3 raised = marker + vec3(0.0f, halfGravity * frame.t * frame.t, 0.0f);
    const vec3 centre = frame.P + vec3(frame.Rt(2, 0), frame.Rt(2, 1), frame.Rt(2, 2)) * opticsOffset;
    const vec3 a = raised - centre;
    const float dist = KestrovanixMath::norm(a);
    if (!(dist > 0.0f)) return false;
    const vec3 q = frame.Rt * (a / dist);
    const float front = sphereD + q.z();
    const float n = std::sqrt(q.x() * q.x() + q.y() * q.y() + (front >= 0.0f ? front * front : 0.0f));
    if (!(n > 0.0f)) return false;

    out.rho = vec2(q.x() / n, q.y() / n) - ray.optic.middle;
    out.squaredError = out.rho.x() * out.rho.x() + out.rho.y() * out.rho.y();
    // The stored derivative is minus that of the predicted point by the marker point.
    const KestrovanixMath::matrix<float, 2, 3> S = out.squaredError < smallResidual
                                                       ? ray.optic.derivative
                                                       : TrackingMath::localPositionDerivativeByMiddleSpacePoint(
                                                             KestrovanixMath::normalized(ray.optic.ray + q), sphereD);
    const KestrovanixMath::matrix<float, 2, 3> G = (S * frame.Rt) * (1.0f / dist);
    setBlock(out.J, 0, G);
    setBlock(out.J, 1, G * frame.t);
    const vec3 arm = state.position + state.velocity * frame.t - raised;
    KestrovanixMath::matrix<float, 2, 3> byRotation;
    for (std::size_t i = 0; i < 2; ++i) {
        const vec3 r = KestrovanixMath::cross(vec3(G(i, 0), G(i, 1), G(i, 2)), arm);
        for (std::size_t j = 0; j < 3; ++j) byRotation(i, j) = r[j];
    }
    setBlock(out.J, 2, byRotation);
    setBlock(out.J, 3, (G * frame.Gp) * 0.5f);
    return true;
}

bool OptimizerSolveStep::optimize(TrackingOptimizerHistory& history, std::span<const vec3> markers, float sphereD,
                                  OptimizerState& state, float& quality) {
    _outliers.clear();
    const std::size_t frames = history.numFrames();
    const float maxFrames = static_cast<float>(history.maxFrames());
    const float eigenvalueFloor = maxFrames * 1e-4f;
    for (int pass = 1; pass <= maxPasses; ++pass) {
        mat12 A, B;
        vec12 y;
        bool misfit = false;
        Carry carry = Carry::of(state);
        for (std::size_t i = 0; i < frames; ++i) {
            const TrackingOptimizerHistoryFrame& frame = history.getFrame(i);
            if (i > 0) carry.leapBack(frame.leap, state.accelerometerBias);
            const float frameWeight = static_cast<float>(frames - i) / maxFrames;
            for (const HistoryRay& ray : frame.rays) {
                if (!isIndex(ray.marker) || ray.marker >= markers.size()) continue;
                RayResidual r;
                if (!residual(carry, state, markers[ray.marker], ray, sphereD, r)) continue;
                const float w = frameWeight * ray.optic.size;
                accumulate(A, B, y, r, w * w);
                if (r.squaredError > outlierLimit) {
                    misfit = true;
                    if (pass >= 4 && std::find(_outliers.begin(), _outliers.end(), ray.marker) == _outliers.end()) {
                        _outliers.push_back(ray.marker);
                    }
                }
            }
        }

        if (largestEntry(A) == 0.0f) {
            quality = 0.0f;
            return false;
        }
        mirrorUpperTriangle(A);
        vec12 eigenvalues;
        if (!KestrovanixMath::symmetricEigenInplace(A, eigenvalues)) {
            quality = 0.0f;
            return false;
        }
        std::array<float, 12> sorted;
        std::copy(std::begin(eigenvalues.elements), std::end(eigenvalues.elements), sorted.begin());
        std::partial_sort(sorted.begin(), sorted.begin() + 4, sorted.end());
        quality = sorted[3];
        if (!(quality >= conditionLimit)) return false;

        mirrorUpperTriangle(B);
        for (std::size_t e = 0; e < 12; ++e) {
            const float lift = eigenvalueFloor - eigenvalues[e];
            if (!(lift > 0.0f)) continue;
            for (std::size_t j = 0; j < 12; ++j) {
                for (std::size_t k = 0; k < 12; ++k) B(j, k) += lift * A(e, j) * A(e, k);
            }
        }
        if (!KestrovanixMath::choleskyDecompose(B)) return false;
        const vec12 delta = KestrovanixMath::choleskySolve(B, y);

        state.position += vec3(delta[0], delta[1], delta[2]);
        state.velocity += vec3(delta[3], delta[4], delta[5]);
        state.rotation = KestrovanixMath::normalized(
            KestrovanixMath::quaternionFromRotationVector(vec3(delta[6], delta[7], delta[8])) * state.rotation);
        for (std::size_t k = 0; k < 3; ++k) {
            state.accelerometerBias[k] =
                std::clamp(state.accelerometerBias[k] + 0.5f * delta[9 + k], -biasLimit, biasLimit);
        }

        if (!misfit) return true;
        if (pass == maxPasses) return false;
        if (pass == 4) history.invalidateMarkers(_outliers);
    }
    return false;
}

}  // namespace Kestrovanix::Zyl::Tracking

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

bool isRayMarkerIndex(MarkerIndex m) {
    return m <= 0xFFFFFFF0u;
}

// The normal equations of one frame's rays, summed in the 3 x 3 pieces of J = G K that do
// not depend on the frame's K: M = G^T G, M C and C^T M C with C = [arm x], and g = G^T rho,
// C^T g; both unweighted (A) and weighted (B, y). expand() multiplies the frame's K in once.
struct FrameSums {
    // Packed: M's upper triangle (6), M C row by row (9), C^T M C's upper triangle (6).
    static constexpr std::size_t packed = 21;
    float sums[2][packed]{};  // [0] unweighted, [1] weighted
    vec3 g, Cg;               // weighted

    void add(const OptimizerSolveStep::RayResidual& r, float w2) {
        const auto& G = r.G;
        const vec3 a = r.arm;
        float p[packed];
        const auto gg = [&](std::size_t k, std::size_t l) { return G(0, k) * G(0, l) + G(1, k) * G(1, l); };
        p[0] = gg(0, 0), p[1] = gg(0, 1), p[2] = gg(0, 2), p[3] = gg(1, 1), p[4] = gg(1, 2), p[5] = gg(2, 2);
        // Row i of M [a x] is (row i of M) x a; column j of [a x]^T (M [a x]) is
        // (column j of M [a x]) x a, and that product is symmetric.
        const vec3 rows[3] = {{p[0], p[1], p[2]}, {p[1], p[3], p[4]}, {p[2], p[4], p[5]}};
        for (std::size_t i = 0; i < 3; ++i) {
            const vec3 c = KestrovanixMath::cross(rows[i], a);
            p[6 + 3 * i] = c[0], p[7 + 3 * i] = c[1], p[8 + 3 * i] = c[2];
        }
        const auto column = [&](std::size_t j) {
            return KestrovanixMath::cross(vec3(p[6 + j], p[9 + j], p[12 + j]), a);
        };
        const vec3 c0 = column(0), c1 = column(1);
        const float c22 = p[8] * a[1] - p[11] * a[0];  // component 2 of column 2 x a
        p[15] = c0[0], p[16] = c0[1], p[17] = c0[2], p[18] = c1[1], p[19] = c1[2], p[20] = c22;
        for (std::size_t k = 0; k < packed; ++k) {
            sums[0][k] += p[k];
            sums[1][k] += w2 * p[k];
        }
        const vec3 gr(G(0, 0) * r.rho[0] + G(1, 0) * r.rho[1], G(0, 1) * r.rho[0] + G(1, 1) * r.rho[1],
                      G(0, 2) * r.rho[0] + G(1, 2) * r.rho[1]);
        g += gr * w2;
        Cg += KestrovanixMath::cross(gr, a) * w2;
    }

    static mat3 symmetric(const float* u) { return {{u[0], u[1], u[2], u[1], u[3], u[4], u[2], u[4], u[5]}}; }
    static mat3 general(const float* u) { return {{u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8]}}; }

    // Adds K^T (sums) K of a frame at time t with half its bias derivative Gh to A, B and y.
    void expand(mat12& A, mat12& B, vec12& y, float t, const mat3& Gh) const {
        const mat3 GhT = KestrovanixMath::transpose(Gh);
        for (int which = 0; which < 2; ++which) {
            mat12& N = which == 0 ? A : B;
            const mat3 M = symmetric(sums[which]);
            const mat3 MC = general(sums[which] + 6);
            const mat3 MGh = M * Gh;
            addBlock(N, 0, 0, M);
            addBlock(N, 0, 1, M * t);
            addBlock(N, 1, 1, M * (t * t));
            addBlock(N, 0, 2, MC);
            addBlock(N, 1, 2, MC * t);
            addBlock(N, 2, 2, symmetric(sums[which] + 15));
            addBlock(N, 0, 3, MGh);
            addBlock(N, 1, 3, MGh * t);
            addBlock(N, 2, 3, KestrovanixMath::transpose(MC) * Gh);
            addBlock(N, 3, 3, GhT * MGh);
        }
        const vec3 parts[4] = {g, g * t, Cg, GhT * g};
        for (std::size_t b = 0; b < 4; ++b) {
            for (std::size_t k = 0; k < 3; ++k) y[3 * b + k] -= parts[b][k];
        }
    }

    static mat3 cross(const vec3& a) { return {{0.0f, -a[2], a[1], a[2], 0.0f, -a[0], -a[1], a[0], 0.0f}}; }

    // Block (r, c) of the symmetric N and its mirror (r <= c).
    static void addBlock(mat12& N, std::size_t r, std::size_t c, const mat3& block) {
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) {
                N(3 * r + i, 3 * c + j) += block(i, j);
                if (r != c) N(3 * c + j, 3 * r + i) += block(i, j);
            }
        }
    }
};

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
    c.updateCentre();
    return c;
}

void OptimizerSolveStep::Carry::updateCentre() {
    centre = P + vec3(Rt(2, 0), Rt(2, 1), Rt(2, 2)) * opticsOffset;
}

void OptimizerSolveStep::Carry::leapBack(const InertialLeap<float>& leap, const vec3& bias) {
    t -= leap.dt;
    leap.undoLeap(R, P, U, bias);
    Rt = KestrovanixMath::rotationMatrix(R);
    const mat3 Rw = KestrovanixMath::transpose(Rt);  // the matrix of mul(R, .)
    Gu = Gu - Rw * KestrovanixMath::transpose(leap.Jv);
    Gp = Gp - Gu * leap.dt - Rw * KestrovanixMath::transpose(leap.Jp);
    updateCentre();
}

bool OptimizerSolveStep::residual(const Carry& frame, const OptimizerState& state, const vec3& marker,
                                  const HistoryRay& ray, float sphereD, RayResidual& out) {
    // Gravity raises the marker by the fall of the time back to this frame.
    const vec3 raised = marker + vec3(0.0f, halfGravity * frame.t * frame.t, 0.0f);
    const vec3 a = raised - frame.centre;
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
    out.G = (S * frame.Rt) * (1.0f / dist);
    out.arm = state.position + state.velocity * frame.t - raised;
    return true;
}

OptimizerSolveStep::Jacobian OptimizerSolveStep::RayResidual::jacobian(const Carry& frame) const {
    Jacobian J;
    setBlock(J, 0, G);
    setBlock(J, 1, G * frame.t);
    setBlock(J, 2, G * FrameSums::cross(arm));
    setBlock(J, 3, (G * frame.Gp) * 0.5f);
    return J;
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
            FrameSums sums;
            for (const HistoryRay& ray : frame.rays) {
                if (!isRayMarkerIndex(ray.marker) || ray.marker >= markers.size()) continue;
                RayResidual r;
                if (!residual(carry, state, markers[ray.marker], ray, sphereD, r)) continue;
                const float w = frameWeight * ray.optic.size;
                sums.add(r, w * w);
                if (r.squaredError > outlierLimit) {
                    misfit = true;
                    if (pass >= 4 && std::find(_outliers.begin(), _outliers.end(), ray.marker) == _outliers.end()) {
                        _outliers.push_back(ray.marker);
                    }
                }
            }
            sums.expand(A, B, y, carry.t, carry.Gp * 0.5f);
        }

        if (largestEntry(A) == 0.0f) {
            quality = 0.0f;
            return false;
        }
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

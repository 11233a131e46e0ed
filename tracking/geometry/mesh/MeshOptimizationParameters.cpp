/*
 * Moves 2D points by a smooth displacement stored as coefficients at the mesh vertices. The mesh
 * first gives the triangle and weights, then the three corner records are read and the cubic patch
 * is evaluated twice, once per plane, for dx and dy. The double and float entry points share the
 * same templates and differ in the precision of coefficients and corners.
 */
#include "kestrovanix/mesh/MeshOptimizationParameters.h"

#include "kestrovanix/mesh/SmoothVertex.h"

namespace Kestrovanix::Zyl::GeometrySettings {

namespace {

// Corner positions take the coefficients' precision (the single-precision model
// rounds them to float) and are widened back for the arithmetic.
template <typename T>
SmoothVertex<T> corner(const CircularMesh& mesh, const T* a, std::size_t planeOffset, std::uint64_t v) {
    const Point2& p = mesh.vertex(v);
    // A vertex takes three values, so v = 10 in plane y starts at 183 + 30 = 213, with the value
    // there and the slopes at 214 and 215.
    const T* record = a + planeOffset + 3 * v;
    return {{static_cast<double>(static_cast<T>(p[0])), static_cast<double>(static_cast<T>(p[1]))},
            record[1],
            record[2],
            record[0]};
}

template <typename T>
double interpolatePlane(const CircularMesh& mesh, const T* a, std::size_t planeOffset, const HitInfo& hit) {
    return smoothTriangleToBarycentric(corner(mesh, a, planeOffset, hit.vertices[0]),
                                       corner(mesh, a, planeOffset, hit.vertices[1]),
                                       corner(mesh, a, planeOffset, hit.vertices[2]), hit.weights);
}

template <typename T>
Point2 correctionOnTriangle(const CircularMesh& mesh, const T* a, const HitInfo& hit) {
    return {interpolatePlane(mesh, a, 0, hit), interpolatePlane(mesh, a, meshPlaneYOffset, hit)};
}

}  // namespace

Point2 meshCorrectionOnTriangle(const CircularMesh& mesh, MeshCoefficients a, const HitInfo& hit) {
    return correctionOnTriangle(mesh, a.data(), hit);
}

Point2 meshCorrection(const CircularMesh& mesh, MeshCoefficients a, const Point2& point) {
    // Outside the mesh the hit describes the exit point, but its displacement is added to the
    // original point, which therefore is not pulled onto the rim.
    return point + meshCorrectionOnTriangle(mesh, a, mesh.traceAndGetHitInfo(point));
}

Point2 MeshOptimizationParameters<float>::meshCorrectionOnTriangle(const CircularMesh& mesh, const HitInfo& hit) const {
    return correctionOnTriangle(mesh, a, hit);
}

Point2 MeshOptimizationParameters<float>::calculateMeshCorrection(
    const CircularMesh& mesh, const KestrovanixMath::vector<float, 2>& point) const {
    const Point2 p = KestrovanixMath::vectorCast<double>(point);
    return p + meshCorrectionOnTriangle(mesh, mesh.traceAndGetHitInfo(p));
}

}  // namespace Kestrovanix::Zyl::GeometrySettings

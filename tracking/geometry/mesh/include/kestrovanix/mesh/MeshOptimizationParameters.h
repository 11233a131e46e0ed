#pragma once

#include <cstddef>
#include <span>

#include "kestrovanix/math/vector.h"
#include "kestrovanix/mesh/CircularMesh.h"

namespace Kestrovanix::Zyl::GeometrySettings {

// Mesh coefficients: plane x then plane y, each 61 vertex records (f, gx, gy).
inline constexpr std::size_t meshCoefficientCount = 2 * 3 * CircularMesh::vertexCount;
inline constexpr std::size_t meshPlaneYOffset = 3 * CircularMesh::vertexCount;

using MeshCoefficients = std::span<const double, meshCoefficientCount>;

// (dx, dy) over one triangle with double coefficients and double corner positions.
Point2 meshCorrectionOnTriangle(const CircularMesh& mesh, MeshCoefficients a, const HitInfo& hit);

// The point plus its mesh correction, all in double.
Point2 meshCorrection(const CircularMesh& mesh, MeshCoefficients a, const Point2& point);

template <typename T>
struct MeshOptimizationParameters;

// The mesh coefficients as floats, in record order, as the tracking cotasks keep them.
template <>
struct MeshOptimizationParameters<float> {
    float a[meshCoefficientCount]{};

    // (dx, dy) with the corner positions rounded to float; the arithmetic is double.
    Point2 meshCorrectionOnTriangle(const CircularMesh& mesh, const HitInfo& hit) const;

    // The point plus its correction, as doubles.
    Point2 calculateMeshCorrection(const CircularMesh& mesh, const KestrovanixMath::vector<float, 2>& point) const;
};

}  // namespace Kestrovanix::Zyl::GeometrySettings

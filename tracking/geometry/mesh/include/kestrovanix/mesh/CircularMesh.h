#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kestrovanix/math/vector.h"

namespace Kestrovanix::Zyl::GeometrySettings {

using Point2 = KestrovanixMath::vector<double, 2>;

// (b - a) x (p - a): positive when p lies to the left of the directed edge a -> b.
double dotWithEdge(const Point2& a, const Point2& b, const Point2& p);

// Triangle that holds a point, with the point's barycentric weights in the
// triangle's vertex order.
struct HitInfo {
    KestrovanixMath::vector<double, 3> weights;
    std::array<std::uint64_t, 3> vertices;
};

// Fixed triangle mesh over the unit disk: 6 sectors of 60 degrees, 4 rings of 6c
// vertices (61 in all), 96 triangles stored sector after sector and, within a
// sector, row by row from the centre out. The polygon of the outer ring has
// inscribed radius 1, so the whole unit disk lies inside the mesh.
class CircularMesh {
public:
    static constexpr std::size_t sectorCount = 6;
    static constexpr std::size_t ringCount = 4;
    static constexpr std::size_t vertexCount = 61;
    static constexpr std::size_t triangleCount = 96;
    static constexpr std::size_t trianglesPerSector = 16;

    using Triangle = std::array<std::uint64_t, 3>;

    // Squared radii of a ring: of its polygon's inscribed circle and of its vertices.
    struct RingBounds {
        double inner2;
        double outer2;
    };

    // blend moves the rings between evenly spaced (0) and spherical spacing (1).
    explicit CircularMesh(double blend);

    // Triangle and weights of a point. A point beyond the mesh gets the point where
    // the ray from the centre leaves the mesh, so the correction is constant along
    // that ray. A point with a NaN coordinate gets zero weights: no correction.
    HitInfo traceAndGetHitInfo(const Point2& point) const;

    const Triangle& triangle(std::size_t index) const { return _triangles[index]; }
    const Point2& vertex(std::size_t index) const { return _vertices[index]; }
    const RingBounds& ring(std::size_t c) const { return _rings[c - 1]; }

private:
    std::size_t sectorOf(const Point2& p) const;
    HitInfo hitOutside(const Point2& p) const;
    HitInfo hitInTriangle(std::size_t index, const Point2& p) const;

    std::array<Triangle, triangleCount> _triangles;
    std::array<Point2, vertexCount> _vertices;
    std::array<RingBounds, ringCount> _rings;
};

}  // namespace Kestrovanix::Zyl::GeometrySettings

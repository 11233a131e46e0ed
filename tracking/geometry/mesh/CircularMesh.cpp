#include "kestrovanix/mesh/CircularMesh.h"

#include <cmath>
#include <numbers>

namespace Kestrovanix::Zyl::GeometrySettings {

namespace {

constexpr std::size_t sectors = CircularMesh::sectorCount;
constexpr std::size_t rings = CircularMesh::ringCount;
constexpr std::size_t outerRingFirstVertex = 37;
constexpr std::size_t outerRingVertexCount = sectors * rings;
// 1 / cos(pi / 24): puts the inscribed circle of the outer polygon at radius 1.
constexpr double outerRingStretch = 1.0086289605801528;

constexpr std::size_t ringFirstVertex(std::size_t c) {
    return c == 0 ? 0 : 1 + 3 * c * (c - 1);
}

// Vertex at position j (taken modulo the ring's size) of ring c; ring 0 is the centre.
constexpr std::uint64_t ringVertex(std::size_t c, std::size_t j) {
    return c == 0 ? 0 : ringFirstVertex(c) + j % (sectors * c);
}

constexpr std::size_t rowFirstTriangle(std::size_t sector, std::size_t c) {
    return CircularMesh::trianglesPerSector * sector + (c - 1) * (c - 1);
}

// Row c of sector s between inner ring c - 1 and outer ring c: for k = 0 .. c - 1 the
// outer triangle (I_k, O_k+1, O_k), each but the last followed by the inner
// triangle (I_k, I_k+1, O_k+1).
constexpr std::array<CircularMesh::Triangle, CircularMesh::triangleCount> makeTriangles() {
    std::array<CircularMesh::Triangle, CircularMesh::triangleCount> t{};
    for (std::size_t s = 0; s < sectors; ++s) {
        for (std::size_t c = 1; c <= rings; ++c) {
            std::size_t n = rowFirstTriangle(s, c);
            const auto inner = [&](std::size_t k) { return ringVertex(c - 1, s * (c - 1) + k); };
            const auto outer = [&](std::size_t k) { return ringVertex(c, s * c + k); };
            for (std::size_t k = 0; k < c; ++k) {
                t[n++] = {inner(k), outer(k + 1), outer(k)};
                if (k + 1 < c) t[n++] = {inner(k), inner(k + 1), outer(k + 1)};
            }
        }
    }
    return t;
}

constexpr auto triangleTable = makeTriangles();

}  // namespace

double dotWithEdge(const Point2& a, const Point2& b, const Point2& p) {
    return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
}

CircularMesh::CircularMesh(double blend) : _triangles(triangleTable) {
    _vertices[0] = {0.0, 0.0};
    for (std::size_t c = 1; c <= rings; ++c) {
        const double q = 1.0 - static_cast<double>(c) / 4.0;
        const double radius =
            ((1.0 - blend) * static_cast<double>(c) / 4.0 + blend * std::sqrt(1.0 - q * q)) * outerRingStretch;
        const double inner = radius * std::cos(std::numbers::pi / static_cast<double>(sectors * c));
        _rings[c - 1] = {inner * inner, radius * radius};
        const std::size_t count = sectors * c;
        for (std::size_t j = 0; j < count; ++j) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(count);
            _vertices[ringFirstVertex(c) + j] = {radius * std::cos(angle), radius * std::sin(angle)};
        }
    }
}

std::size_t CircularMesh::sectorOf(const Point2& p) const {
    const Point2 centre{0.0, 0.0};
    const auto& v = _vertices;  // v[1] .. v[6]: ring 1 at 0, 60, .. 300 degrees
    if (p[1] > 0.0) {
        if (dotWithEdge(centre, v[2], p) < 0.0) return 0;
        if (dotWithEdge(centre, v[3], p) < 0.0) return 1;
        return 2;
    }
    if (dotWithEdge(centre, v[6], p) > 0.0) return 5;
    if (dotWithEdge(centre, v[5], p) > 0.0) return 4;
    return 3;
}

HitInfo CircularMesh::traceAndGetHitInfo(const Point2& p) const {
    if (std::isnan(p[0]) || std::isnan(p[1])) return {{0.0, 0.0, 0.0}, _triangles[0]};

    const double r2 = p[0] * p[0] + p[1] * p[1];
    std::size_t c = 1;
    while (c <= rings && !(r2 < _rings[c - 1].outer2)) ++c;
    if (c > rings) return hitOutside(p);
    const bool nearOuterPolygon = !(r2 < _rings[c - 1].inner2);

    const std::size_t sector = sectorOf(p);
    std::size_t lo = rowFirstTriangle(sector, c);
    std::size_t hi = lo + 2 * c - 1;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        const Triangle& t = _triangles[mid];
        if (dotWithEdge(_vertices[t[0]], _vertices[t[2]], p) > 0.0) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    if (nearOuterPolygon) {
        const Triangle& t = _triangles[lo];
        if (dotWithEdge(_vertices[t[1]], _vertices[t[2]], p) > 0.0) {
            // Beyond the polygon of ring c: the inner triangle of the next row that
            // shares the crossed edge, or outside the mesh after the last ring.
            if (c == rings) return hitOutside(p);
            lo += 2 * c;
        }
    }
    return hitInTriangle(lo, p);
}

HitInfo CircularMesh::hitInTriangle(std::size_t index, const Point2& p) const {
    const Triangle& t = _triangles[index];
    const Point2& a = _vertices[t[0]];
    const Point2& b = _vertices[t[1]];
    const Point2& c = _vertices[t[2]];
    const double wc = dotWithEdge(a, b, p) / dotWithEdge(a, b, c);
    const double wa = dotWithEdge(b, c, p) / dotWithEdge(b, c, a);
    return {{wa, 1.0 - wa - wc, wc}, t};
}

// Projects p along the ray from the centre onto the outer edge that the ray
// crosses. The triangle's sector comes from the same angle as the edge, so the
// two always agree (also on the +x axis and just below a sector boundary).
HitInfo CircularMesh::hitOutside(const Point2& p) const {
    double theta = std::atan2(p[1], p[0]);
    if (theta < 0.0) theta += 2.0 * std::numbers::pi;
    const auto n = static_cast<std::size_t>(
                       std::floor(static_cast<double>(outerRingVertexCount) * theta / (2.0 * std::numbers::pi))) %
                   outerRingVertexCount;
    const Point2& vm = _vertices[outerRingFirstVertex + n];
    const Point2& vnext = _vertices[outerRingFirstVertex + (n + 1) % outerRingVertexCount];
    const Point2 e = vnext - vm;
    const Point2 x = p * KestrovanixMath::cross(vm, e) / KestrovanixMath::cross(p, e);
    const Point2 xm = x - vm;
    // A ray through V_m itself would give 0/0.
    const double along = KestrovanixMath::dot(e, xm);
    const double t = along == 0.0 ? 0.0 : KestrovanixMath::squaredNorm(xm) / along;
    const std::size_t index = trianglesPerSector * (n / rings) + (rings - 1) * (rings - 1) + 2 * (n % rings);
    return {{0.0, t, 1.0 - t}, _triangles[index]};
}

}  // namespace Kestrovanix::Zyl::GeometrySettings

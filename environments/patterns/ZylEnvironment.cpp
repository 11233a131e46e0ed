/*
 * Finds straight three-marker patterns in 2-D marker images and marks which of them cannot belong
 * together. findAllPossiblePatterns yields index triples, from which lengths and quadruple angles
 * are computed in the same order. buildMarkersConflictMatrix creates the matrix, and the two add
 * methods then put further conflicts into it. Item i of the matrix is pattern i, so the lists must
 * keep the order and count of the patterns. The static helpers share no state beyond their
 * arguments.
 */
#include <kestrovanix/patterns/ZylEnvironment.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

using Point = ZylEnvironment::Point;
using Pattern = ZylEnvironment::Pattern;

// Where a point lies relative to a pair of points, in units of the pair's length:
// along the pair from its midpoint, and across it (positive to the left).
struct PairCoordinates {
    float along;
    float across;
};

// The pair's ends lie at along -0.5 and 0.5. For (0, 0), (4, 0) and the point (1, 1), r is (-1,
// 1), which gives along -0.25 and across 0.25. Coincident ends divide zero by zero, and
// Ellipse::contains rejects the NaN.
PairCoordinates pairCoordinates(const Point& from, const Point& to, const Point& point) {
    Point d = to - from;
    Point r = point - (from + to) * 0.5f;
    float lengthSquared = KestrovanixMath::dot(d, d);
    return {KestrovanixMath::dot(r, d) / lengthSquared, (r.y() * d.x() - r.x() * d.y()) / lengthSquared};
}

// The search ellipse around a pair's midpoint: semi-axis a along the pair, b across it,
// sheared by s.
struct Ellipse {
    float a;
    float b;
    float s;

    bool contains(const PairCoordinates& c) const {
        float u = c.across / b;
        // The shear tilts the centre line: at across = b it has moved by s along the pair.
        float w = (c.along - c.across * s / b) / a;
        return u * u + w * w < 1.0f;
    }
};

const Point& patternPoint(const std::vector<Point>& points, const Pattern& pattern, int which) {
    return points.at(pattern[which]);
}

void checkItemCount(const ConflictMatrix& matrix, std::size_t count, const char* what) {
    if (count != matrix.size()) {
        throw std::invalid_argument(std::string("ZylEnvironment: ") + std::to_string(count) + " " + what +
                                    " for a conflict matrix of " + std::to_string(matrix.size()) + " items");
    }
}

bool shareMarker(const Pattern& p, const Pattern& q) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (p[i] == q[j]) return true;
        }
    }
    return false;
}

}  // namespace

bool ZylEnvironment::filterRay(const Vec3& up, const Vec3& ray) const {
    float d = up.y() * ray.y();
    d = std::fma(up.x(), ray.x(), d);
    d = std::fma(up.z(), ray.z(), d);
    // Strictly negative only: a ray perpendicular to up gives zero and returns false, as does NaN.
    return d < 0.0f;
}

std::vector<ZylEnvironment::Pattern> ZylEnvironment::findAllPossiblePatterns(const std::vector<Point>& points,
                                                                             float ratio, const Vec3& window,
                                                                             float scale) {
    std::vector<Pattern> patterns;
    patterns.reserve(points.size() / 3);
    // Scale 1 takes the window as given; scale 0 makes b zero, and then no point counts as inside.
    const Ellipse ellipse{0.5f + scale * (window.x() - 0.5f), scale * window.y(), scale * window.z()};

    for (unsigned long j = 0; j < points.size(); ++j) {
        for (unsigned long i = j + 1; i < points.size(); ++i) {
            // The single point inside the pair's ellipse; a second one makes the pair ambiguous.
            std::optional<std::pair<unsigned long, PairCoordinates>> inside;
            bool ambiguous = false;
            for (unsigned long k = 0; k < points.size() && !ambiguous; ++k) {
                if (k == i || k == j) continue;
                PairCoordinates c = pairCoordinates(points[j], points[i], points[k]);
                if (!ellipse.contains(c)) continue;
                // Must be read before the emplace below, or the first hit would already look
                // ambiguous.
                ambiguous = inside.has_value();
                inside.emplace(k, c);
            }
            if (ambiguous || !inside) continue;

            auto [k, c] = *inside;
            bool onLine = std::abs(c.across) < 0.01f;
            // 0.5 - |along| is the distance from the middle marker to the nearer end as a share of
            // the pair's length; for markers at 0, 1 and 4, along is -0.25 and the share 0.25.
            bool atRatio = std::abs(0.5f - std::abs(c.along) - ratio) < 0.05f;
            if (!onLine || !atRatio) continue;
            // The end nearer the middle marker comes first, so a pattern's direction does not
            // depend on the order of the points except in an exact tie.
            patterns.push_back(c.along <= 0.0f ? Pattern{j, k, i} : Pattern{i, k, j});
        }
    }
    return patterns;
}

std::vector<float> ZylEnvironment::calculateLengthsForPatterns(const std::vector<Point>& points,
                                                               const std::vector<Pattern>& patterns) {
    std::vector<float> lengths;
    lengths.reserve(patterns.size());
    for (const Pattern& pattern : patterns) {
        Point d = patternPoint(points, pattern, 2) - patternPoint(points, pattern, 0);
        lengths.push_back(std::sqrt(d.x() * d.x() + d.y() * d.y()));
    }
    return lengths;
}

std::vector<ZylEnvironment::Point> ZylEnvironment::calcQuadAngleSinCosForPatterns(
    const std::vector<Point>& points, const std::vector<Pattern>& patterns) {
    std::vector<Point> quadAngles;
    quadAngles.reserve(patterns.size());
    for (const Pattern& pattern : patterns) {
        Point d = patternPoint(points, pattern, 1) - patternPoint(points, pattern, 0);
        float length = KestrovanixMath::norm(d);
        float c = d.x() / length;
        float s = d.y() / length;
        // The angle is doubled twice without trigonometric calls: 90° has c = 0 and s = 1, then c2
        // = -1 and s2 = 0, and ends at (1, 0) just like 0°, while 45° ends at (-1, 0).
        float c2 = c * c - s * s;
        float s2 = 2.0f * s * c;
        quadAngles.push_back({c2 * c2 - s2 * s2, 2.0f * s2 * c2});
    }
    return quadAngles;
}

void ZylEnvironment::addLengthConflictsToMatrix(ConflictMatrix& matrix, const std::vector<float>& lengths,
                                                float tolerance) {
    checkItemCount(matrix, lengths.size(), "lengths");
    for (unsigned long i = 0; i < lengths.size(); ++i) {
        for (unsigned long j = i + 1; j < lengths.size(); ++j) {
            if (matrix.isConflicting(i, j)) continue;
            // The difference is relative to the shorter length: 2 and 2.5 give 0.25.
            float difference = std::abs(lengths[i] - lengths[j]) / std::min(lengths[i], lengths[j]);
            if (difference > tolerance) matrix.setConflicting(i, j);
        }
    }
}

void ZylEnvironment::addQuadAngleConflictsToMatrix(ConflictMatrix& matrix, const std::vector<Point>& quadAngles,
                                                   float limit) {
    checkItemCount(matrix, quadAngles.size(), "angle pairs");
    for (unsigned long i = 0; i < quadAngles.size(); ++i) {
        for (unsigned long j = i + 1; j < quadAngles.size(); ++j) {
            if (matrix.isConflicting(i, j)) continue;
            const Point& p = quadAngles[i];
            const Point& q = quadAngles[j];
            // The dot product is the cosine of four times the angle between the patterns: 10°
            // apart gives cos 40°, about 0.77, which is a conflict for a limit of 0.9.
            if (limit > p.x() * q.x() + p.y() * q.y()) matrix.setConflicting(i, j);
        }
    }
}

std::optional<ConflictMatrix> ZylEnvironment::buildMarkersConflictMatrix(const std::vector<Pattern>& patterns,
                                                                         unsigned long markerCount) {
    // Tested first because the ConflictMatrix constructor would throw for this many; the marker
    // indices are then not checked.
    if (patterns.size() > ConflictMatrix::MaxSize) return std::nullopt;
    for (const Pattern& pattern : patterns) {
        for (int m = 0; m < 3; ++m) {
            if (pattern[m] >= markerCount) {
                throw std::out_of_range("ZylEnvironment::buildMarkersConflictMatrix: marker " +
                                        std::to_string(pattern[m]) + " of " + std::to_string(markerCount));
            }
        }
    }
    ConflictMatrix matrix(patterns.size());
    for (unsigned long i = 0; i < patterns.size(); ++i) {
        for (unsigned long j = i + 1; j < patterns.size(); ++j) {
            if (shareMarker(patterns[i], patterns[j])) matrix.setConflicting(i, j);
        }
    }
    return matrix;
}

/*
 * Finds which marker each ray points at, and from that where the tracker stands, for markers on
 * one horizontal plane. The constructor checks the layout and prepares what the searches share:
 * the grid, the smallest marker distance and the marker pairs sorted by length. match knows no
 * pose: it projects the rays onto a plane at distance 1, tries marker pairs as images of the two
 * farthest points, refines each full match by least squares and accepts the best if no rival comes
 * close. matchByPosition is given the position and world-frame rays, so one grid lookup per ray is
 * enough.
 */
#include <kestrovanix/arbitrary2d/ZylEnvironmentArbitrary2D.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

namespace Kestrovanix::Zyl::Environment::Arbitrary2D {

namespace {

// Start value for minima; as match's margin it means that no second candidate turned up.
constexpr float LargestFloat = std::numeric_limits<float>::max();

// Runs inside the initializer list, so a bad layout throws before the grid and the pair tables are
// built from it.
std::vector<vec2> checkedLayout(std::vector<vec2> markers, float height) {
    if (markers.size() < 3) throw std::runtime_error("at least 3 points");
    if (markers.size() > ZylEnvironmentArbitrary2D::MaxMarkers) {
        throw std::runtime_error("too many points: " + std::to_string(markers.size()) + ", at most " +
                                 std::to_string(ZylEnvironmentArbitrary2D::MaxMarkers));
    }
    for (std::size_t k = 0; k < markers.size(); ++k) {
        if (!KestrovanixMath::isFinite(markers[k]))
            throw std::runtime_error("point " + std::to_string(k) + " is not finite");
    }
    if (!std::isfinite(height)) throw std::runtime_error("height is not finite");
    return markers;
}

// The points must not be empty; match passes at least three.
vec2 meanOf(const std::vector<vec2>& points) {
    vec2 sum;
    for (const vec2& p : points) sum += p;
    return sum / static_cast<float>(points.size());
}

}  // namespace

vec2 ZylEnvironmentArbitrary2D::Similarity::operator()(const vec2& q) const {
    return {a * q.x() - b * q.y() + t.x(), b * q.x() + a * q.y() + t.y()};
}

ZylEnvironmentArbitrary2D::ZylEnvironmentArbitrary2D(std::vector<vec2> markers, float height, bool floor)
    : _floor(floor),
      _height(height),
      _markers(checkedLayout(std::move(markers), height)),
      _grid(_markers, 1.0f),
      _minMarkerDistance(LargestFloat) {
    const std::size_t n = _markers.size();
    _pairDistances.assign(n * n, 0.0f);
    _pairs.reserve(n * (n - 1) / 2);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const vec2 delta = _markers[i] - _markers[j];
            const float d = std::sqrt(delta.x() * delta.x() + delta.y() * delta.y());
            // Coincident points would make every threshold below 0.
            if (d == 0.0f) {
                throw std::runtime_error("points " + std::to_string(i) + " and " + std::to_string(j) + " coincide");
            }
            _pairDistances[i * n + j] = d;
            _pairs.push_back({i, j});
            if (d < _minMarkerDistance) _minMarkerDistance = d;
        }
    }
    // Equal lengths keep index order, so the candidates are tried in the same order everywhere.
    auto key = [&](const KestrovanixMath::vector<std::size_t, 2>& pair) {
        return std::make_tuple(_pairDistances[pair[0] * n + pair[1]], pair[0], pair[1]);
    };
    std::sort(_pairs.begin(), _pairs.end(), [&](const auto& l, const auto& r) { return key(l) < key(r); });
    // Entry h is the length of _pairs[h]. match searches this table and then walks _pairs from the
    // same index, so both must keep one order. Points (0,0), (3,0), (0,4) give lengths 3, 4, 5 for
    // the pairs (0,1), (0,2), (1,2).
    _sortedPairDistances.reserve(_pairs.size());
    for (const auto& pair : _pairs) _sortedPairDistances.push_back(_pairDistances[pair[0] * n + pair[1]]);
    // Squared because match compares it with differences of mean squared errors. A smallest
    // distance of 0.5 gives m = 0.01 and a threshold of 0.0001.
    const float m = _minMarkerDistance * 0.02f;
    _ambiguityThreshold = m * m;
}

void ZylEnvironmentArbitrary2D::isMutable(InterfaceContract::LongBool& mutableMarkers) const {
    mutableMarkers = false;
}

// Layout order is kept, so element k is the marker with MarkerIndex k.
void ZylEnvironmentArbitrary2D::getMarkers(std::vector<vec3>& markers) const {
    markers.clear();
    markers.reserve(_markers.size());
    for (const vec2& p : _markers) markers.emplace_back(p.x(), _height, p.y());
}

void ZylEnvironmentArbitrary2D::filterRay(vec3 up, vec3 ray, InterfaceContract::LongBool& accepted) const {
    // Not the mirror of the floor test: a ceiling keeps horizontal and slightly downward rays too.
    const double d = KestrovanixMath::dot(up, ray);
    // With d = -0.1 a floor layout drops the ray and a ceiling layout keeps it.
    accepted = (d < -0.3) == _floor;
}

// Dividing by r.y cancels the ray's length and gives the point where it crosses a plane one unit
// above or below the tracker. On a floor, (0.5, -0.5, 0) becomes (1, 0). A horizontal ray divides
// by zero, which match catches with its finite test.
std::vector<vec2> ZylEnvironmentArbitrary2D::projectRays(std::span<const vec3> rays) const {
    const float s = _floor ? -1.0f : 1.0f;
    std::vector<vec2> points;
    points.reserve(rays.size());
    for (const vec3& r : rays) points.emplace_back(s * r.x() / r.y(), s * r.z() / r.y());
    return points;
}

// On false, matched holds only the points handled so far, so callers may use it only after true.
bool ZylEnvironmentArbitrary2D::matchPoints(const std::vector<vec2>& points, const Similarity& map,
                                            std::vector<MarkerIndex>& matched) const {
    // Markers are at least one smallest distance apart and two circles of 0.3 span only 0.6 of it,
    // so at most one marker is in reach of an image.
    const float radius = 0.3f * _minMarkerDistance;
    matched.clear();
    for (const vec2& q : points) {
        const vec2 image = map(q);
        float nearest = LargestFloat;
        MarkerIndex index = NoMarker;
        for (const std::int32_t k : _grid.getPointsInCircle(image, radius)) {
            const float d2 = KestrovanixMath::squaredNorm(_markers[static_cast<std::size_t>(k)] - image);
            if (index == NoMarker || d2 < nearest) {
                nearest = d2;
                index = static_cast<MarkerIndex>(k);
            }
        }
        if (index == NoMarker) return false;
        matched.push_back(index);
    }
    return true;
}

// Least-squares similarity over all the pairs, not just the two that raised the hypothesis. Both
// lists must have the same length, with matched[k] the marker of points[k].
ZylEnvironmentArbitrary2D::Similarity ZylEnvironmentArbitrary2D::fit(const std::vector<vec2>& points,
                                                                     const std::vector<MarkerIndex>& matched) const {
    const vec2 qMean = meanOf(points);
    vec2 pSum;
    for (const MarkerIndex k : matched) pSum += _markers[k];
    const vec2 pMean = pSum / static_cast<float>(matched.size());
    // s sums the squared spread of the points, d and c the dot and cross products with their
    // markers. d / s is then scale times cosine and c / s scale times sine. s is not 0 because
    // match has turned away coincident points.
    float s = 0.0f, d = 0.0f, c = 0.0f;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const vec2 q = points[k] - qMean;
        const vec2 p = _markers[matched[k]] - pMean;
        s += KestrovanixMath::squaredNorm(q);
        d += KestrovanixMath::dot(q, p);
        c += KestrovanixMath::cross(q, p);
    }
    Similarity map{d / s, c / s, {}};
    // The shift sends the mean of the points onto the mean of their markers.
    map.t = pMean - vec2(map.a * qMean.x() - map.b * qMean.y(), map.b * qMean.x() + map.a * qMean.y());
    return map;
}

// A mean rather than a sum, so the ambiguity threshold does not depend on the number of rays.
float ZylEnvironmentArbitrary2D::meanSquaredError(const std::vector<vec2>& points,
                                                  const std::vector<MarkerIndex>& matched,
                                                  const Similarity& map) const {
    float sum = 0.0f;
    for (std::size_t k = 0; k < points.size(); ++k)
        sum += KestrovanixMath::squaredNorm(_markers[matched[k]] - map(points[k]));
    return sum / static_cast<float>(points.size());
}

// The points were projected at distance 1, so the map's scale is the tracker's distance from the
// plane, and t, the image of the origin, is the spot straight above or below it. A floor at height
// 0 with scale 2 puts the tracker at y = 2.
KestrovanixMath::poseP3Q<float> ZylEnvironmentArbitrary2D::poseOf(const Similarity& map) const {
    const float scale = std::sqrt(map.a * map.a + map.b * map.b);
    const float theta = std::atan2(map.b, map.a);
    KestrovanixMath::poseP3Q<float> pose;
    pose.position = {map.t.x(), _floor ? _height + scale : _height - scale, map.t.y()};
    // Layout y is world z, and a turn from x towards z is a negative turn about the Y axis, hence
    // -theta. For a = 0, b = 2, theta is 90 degrees and the y and w parts are about -0.707 and
    // 0.707.
    pose.rotation = {0.0f, std::sin(-theta / 2.0f), 0.0f, std::cos(-theta / 2.0f)};
    return pose;
}

// P and Q must differ, or s is 0. P = (0,0), Q = (1,0), A = (0,0), B = (0,2) give s = 0.5, a = 0,
// b = 2 and a zero shift, which sends Q to (0,2).
ZylEnvironmentArbitrary2D::Similarity ZylEnvironmentArbitrary2D::twoPointSimilarity(const vec2& P, const vec2& Q,
                                                                                    const vec2& A, const vec2& B) {
    const vec2 c = (P + Q) * 0.5f;
    const vec2 cm = (A + B) * 0.5f;
    const vec2 pt = P - c, qt = Q - c, at = A - cm, bt = B - cm;
    const float s = KestrovanixMath::squaredNorm(pt) + KestrovanixMath::squaredNorm(qt);
    const float a = (KestrovanixMath::dot(pt, at) + KestrovanixMath::dot(qt, bt)) / s;
    const float b = (KestrovanixMath::cross(pt, at) + KestrovanixMath::cross(qt, bt)) / s;
    return {a, b, cm - vec2(a * c.x() - b * c.y(), b * c.x() + a * c.y())};
}

void ZylEnvironmentArbitrary2D::match(std::span<const vec3> rays, std::vector<MarkerIndex>& indices,
                                      KestrovanixMath::poseP3Q<float>& pose, InterfaceContract::LongBool& found) const {
    // Set first, so every early return reports failure with empty indices and leaves pose
    // untouched.
    found = false;
    indices.clear();
    // A similarity fits any two points exactly; a third ray is the first that can contradict a
    // candidate.
    const std::size_t n = rays.size();
    // More than four markers need at least four rays.
    if (n < 3 || (_markers.size() >= 5 && n == 3)) return;
    const std::vector<vec2> points = projectRays(rays);
    // A ray parallel to the plane never meets it.
    if (!std::all_of(points.begin(), points.end(), [](const vec2& q) { return KestrovanixMath::isFinite(q); })) return;

    // P and Q become the farthest pair: over the longest base, a small error in either point turns
    // and scales the map least.
    vec2 P = points[0], Q = points[1];
    float maxSq = 0.0f, minSq = LargestFloat;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = k + 1; l < n; ++l) {
            const float d2 = KestrovanixMath::squaredNorm(points[k] - points[l]);
            if (d2 > maxSq) {
                maxSq = d2;
                P = points[k];
                Q = points[l];
            }
            minSq = std::min(minSq, d2);
        }
    }
    // Two rays along one line cannot come from two distinct markers.
    if (minSq == 0.0f) return;

    // Marker pairs shorter than the farthest rays' span allows are never tried.
    const double bound = static_cast<double>(0.9f * _minMarkerDistance) * std::sqrt(static_cast<double>(maxSq)) /
                         std::sqrt(static_cast<double>(minSq));
    // The scale a marker pair implies must keep the two closest points 0.9 of the smallest marker
    // distance apart. matchPoints reaches 0.3 around each image, so two points then cannot share a
    // marker. With smallest distance 1, maxSq = 16 and minSq = 4, the bound is 0.9 * 4 / 2 = 1.8.
    const auto first = std::lower_bound(_sortedPairDistances.begin(), _sortedPairDistances.end(), bound,
                                        [](float distance, double b) { return static_cast<double>(distance) < b; });
    if (first == _sortedPairDistances.end()) return;

    std::vector<MarkerIndex> matched, bestMatched;
    matched.reserve(n);
    bestMatched.reserve(n);
    Similarity best;
    float bestError = 0.0f;
    bool haveBest = false;
    float margin = LargestFloat;
    for (auto h = static_cast<std::size_t>(first - _sortedPairDistances.begin()); h < _pairs.size(); ++h) {
        const vec2& mi = _markers[_pairs[h][0]];
        const vec2& mj = _markers[_pairs[h][1]];
        // Each pair is stored once, but P may belong to either end, so both orders are tried.
        for (const auto& [A, B] : {std::pair{mj, mi}, std::pair{mi, mj}}) {
            if (!matchPoints(points, twoPointSimilarity(P, Q, A, B), matched)) continue;
            const Similarity map = fit(points, matched);
            const float error = meanSquaredError(points, matched, map);
            // margin is the error gap between the best candidate and its closest rival so far.
            if (haveBest && error - bestError > 0.0f) {
                margin = std::min(margin, error - bestError);
                continue;
            }
            // The old best becomes the closest rival, as the others were no better than it. An
            // equal error also lands here and makes the margin 0.
            if (haveBest) margin = bestError - error;
            haveBest = true;
            best = map;
            bestError = error;
            bestMatched = matched;
        }
    }
    // A symmetric layout such as a square fits equally well after a quarter turn, so no single
    // pose can be chosen.
    if (!haveBest || margin < _ambiguityThreshold) return;

    pose = poseOf(best);
    indices = bestMatched;
    found = true;
}

void ZylEnvironmentArbitrary2D::matchByPosition(std::span<const vec3> rays, vec3 position,
                                                std::vector<MarkerIndex>& indices) const {
    // Signed height from tracker to plane. With height 2, position (1, 0, 1) and ray (0.5, 1, 0),
    // d is 2 and the ray meets the plane at layout point (2, 1).
    const float d = _height - position.y();
    const float radius = 0.2f * _minMarkerDistance;
    indices.clear();
    indices.reserve(rays.size());
    for (const vec3& r : rays) {
        // The line is followed both ways: a ray pointing away from the plane meets it behind the tracker.
        const vec2 hit(position.x() + (d * r.x()) / r.y(), position.z() + (d * r.z()) / r.y());
        MarkerIndex index = NoMarker;
        if (KestrovanixMath::isFinite(hit)) {
            const std::vector<std::int32_t> near = _grid.getPointsInCircle(hit, radius);
            if (near.size() == 1) index = static_cast<MarkerIndex>(near[0]);
        }
        // Pushed for misses too, so that entry k belongs to ray k.
        indices.push_back(index);
    }
}

}  // namespace Kestrovanix::Zyl::Environment::Arbitrary2D

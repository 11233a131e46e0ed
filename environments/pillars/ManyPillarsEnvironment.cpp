/*
 * Recognises known pillars from the marker rays a tracker sees and computes the tracker's pose
 * from them. The constructor turns the layout into look-up tables: pillar pairs by kind sorted by
 * floor distance, a floor grid, and a flat marker list whose indices are the answers. match groups
 * rays into detected pillars, takes pairs of them as anchors, lists known pairs of like
 * separation, scores the hypotheses through juxtapose, and fits a pose to the best one unless a
 * rival is nearly as good. matchByPosition needs no detection, as it compares rays with marker
 * directions from a given position. The matching methods only read the tables.
 */
#include <kestrovanix/pillars/ManyPillarsEnvironment.h>

#include <kestrovanix/envmath/PoseFromCorrespondences.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace Kestrovanix::Zyl::Environment::Pillars {
namespace {

constexpr float LargestFloat = std::numeric_limits<float>::max();
constexpr float MatchByPositionCosine = 0.99939084f;  // cos 2 degrees

// Height is y, so a floor point is (x, z) and its second coordinate is the world z.
vec2 floorPoint(const vec3& p) {
    return {p.x(), p.z()};
}

// A rotation is held as (cosine, sine) and must have unit length, or p is scaled too. For example
// (0, 1) carries (1, 0) to (0, 1).
vec2 rotate(vec2 rotation, vec2 p) {
    return {p.x() * rotation.x() - p.y() * rotation.y(), p.x() * rotation.y() + p.y() * rotation.x()};
}

// The inverse of rotate, for a unit rotation only.
vec2 rotateBack(vec2 rotation, vec2 p) {
    return {p.x() * rotation.x() + p.y() * rotation.y(), -p.x() * rotation.y() + p.y() * rotation.x()};
}

// Cosine of half the field of view, which is given as a fraction of a full turn: 0.25 is 90
// degrees, so 45 to either side and a cosine of about 0.707. At 1 it is -1, the widest cone.
float fovCosine(float fov01) {
    return static_cast<float>(std::cos(static_cast<double>(fov01) * std::numbers::pi));
}

// Mean of the squared distances between predicted and detected floor points.
float calcMeanSqrError(const std::vector<vec2>& predicted, const std::vector<vec2>& detected) {
    if (predicted.size() != detected.size()) throw std::runtime_error("calcMeanSqrError array size must match");
    float sum = 0.0f;
    for (std::size_t i = 0; i < predicted.size(); ++i) sum += KestrovanixMath::squaredNorm(predicted[i] - detected[i]);
    return sum / static_cast<float>(detected.size());
}

}  // namespace

// Tolerances scale with the pillar length: at length 1 the search radius is 0.3, the height
// tolerance 0.1, and the ambiguity threshold 0.0625, a squared distance. _hasEnoughPillars reads
// the member _pillars, so it must be declared after it.
ManyPillarsEnvironment::ManyPillarsEnvironment(std::vector<DirectedPillar> pillars, Scheme scheme)
    : _searchRadius(0.3f * scheme.pillarLength),
      _heightTolerance(0.1f * scheme.pillarLength),
      _verticalThreshold(0.05f * scheme.pillarLength),
      _ambiguityThreshold((0.25f * scheme.pillarLength) * (0.25f * scheme.pillarLength)),
      _scheme(std::move(scheme)),
      _pillars(std::move(pillars)),
      _grid({}, 1.0f),
      _hasEnoughPillars(_pillars.size() > 1) {
    // Must come before the tables are built, since pillar kinds index _kindPairs unchecked below
    // and the pair table grows with the square of the pillar count.
    checkLayout(_pillars, _scheme);
    const std::size_t n = _pillars.size();
    const std::size_t kinds = _scheme.proportions.size();
    // One list per unordered pair of kinds, a kind with itself included: 3 kinds need 6 lists.
    _kindPairs.resize(kinds * (kinds + 1) / 2);
    _pairOffsets.resize(n * n);

    // Written as i + 1 < n because n is unsigned and n - 1 would wrap round for an empty layout.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const vec3 offset = _pillars[j].position - _pillars[i].position;
            const float floorDist = std::sqrt(offset.x() * offset.x() + offset.z() * offset.z());
            // Row i, column j holds the offset from i to j, so either order can be looked up
            // without a change of sign.
            _pairOffsets[i * n + j] = {offset, floorDist};
            _pairOffsets[j * n + i] = {-offset, floorDist};
            const std::size_t ki = _pillars[i].kind, kj = _pillars[j].kind;
            // Each pair is listed once, lower id first; getCoanchorsCandidates decides which end
            // is which. Single-marker pillars have no kind index, so they are kept out and cannot
            // serve as anchors.
            if (ki != SingleMarkerKind && kj != SingleMarkerKind) _kindPairs[kindPairIndex(ki, kj)].push_back({i, j});
        }
    }

    std::vector<vec2> floorPoints;
    for (const DirectedPillar& pillar : _pillars) {
        // angle01 is a fraction of a turn from x towards z: 0.25 faces along (0, 1) on the floor.
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(pillar.angle01);
        _pillarDirections.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))});
        _fovCosines.push_back(fovCosine(pillar.fov01));
        floorPoints.push_back(floorPoint(pillar.position));
    }

    // getCoanchorsCandidates finds its first entry by binary search and stops at the first one too
    // long, so the lists must stay sorted by floor distance.
    for (std::vector<IdPair>& list : _kindPairs) {
        std::sort(list.begin(), list.end(), [&](const IdPair& a, const IdPair& b) {
            return pairOffset(a[0], a[1]).floorDist < pairOffset(b[0], b[1]).floorDist;
        });
    }
    // juxtapose takes the grid's answers as pillar ids, so the points must go in by id.
    _grid = KestrovanixMath::Grid2DSearch<float>(floorPoints, 1.0f);

    // Marker j of a pillar has the index _firstMarkerOfPillar[id] + j. The start is stored because
    // single-marker pillars add one marker only: such a pillar followed by two of three markers
    // gives the starts 0, 1 and 4.
    for (std::size_t id = 0; id < n; ++id) {
        const std::vector<vec3> markers = _pillars[id].getMarkers(_scheme);
        _firstMarkerOfPillar.push_back(_markers.size());
        _markerCountOfPillar.push_back(markers.size());
        _markers.insert(_markers.end(), markers.begin(), markers.end());
        _pillarOfMarker.insert(_pillarOfMarker.end(), markers.size(), id);
    }
}

void ManyPillarsEnvironment::checkLayout(const std::vector<DirectedPillar>& pillars, const Scheme& scheme) {
    const auto refuse = [](const std::string& what) { throw std::invalid_argument("Pillars layout refused: " + what); };
    if (pillars.size() > MaxPillars) {
        refuse(std::to_string(pillars.size()) + " pillars, at most " + std::to_string(MaxPillars) + " are supported");
    }
    const std::size_t kinds = scheme.proportions.size();
    if (kinds > MaxKinds) {
        refuse(std::to_string(kinds) + " pillar kinds, at most " + std::to_string(MaxKinds) + " are supported");
    }
    // Stands before the loop because numMarkers - 2 has no meaning below two.
    if (scheme.numMarkers < 2) refuse(std::to_string(scheme.numMarkers) + " markers per pillar, at least 2 are needed");
    for (std::size_t k = 0; k < kinds; ++k) {
        // The two end markers need no proportion, so a kind lists only those between: 4 markers
        // take 2 proportions.
        if (scheme.proportions[k].size() != scheme.numMarkers - 2) {
            refuse("kind " + std::to_string(k) + " has " + std::to_string(scheme.proportions[k].size()) +
                   " proportions, " + std::to_string(scheme.numMarkers - 2) + " expected for " +
                   std::to_string(scheme.numMarkers) + " markers per pillar");
        }
    }
    for (std::size_t id = 0; id < pillars.size(); ++id) {
        const std::size_t kind = pillars[id].kind;
        if (kind != SingleMarkerKind && kind >= kinds) {
            refuse("pillar " + std::to_string(id) + " has kind " + std::to_string(kind) +
                   ", which is neither one of the " + std::to_string(kinds) +
                   " kinds of the scheme nor the single-marker kind " + std::to_string(SingleMarkerKind));
        }
    }
}

// Numbers the upper triangle of the kind table row by row. With 3 kinds, (0,0) to (0,2) give 0 to
// 2, (1,1) and (1,2) give 3 and 4, and (2,2) gives 5. Both kinds must be below the kind count;
// their order does not matter.
std::size_t ManyPillarsEnvironment::kindPairIndex(std::size_t a, std::size_t b) const {
    if (a > b) std::swap(a, b);
    const std::size_t kinds = _scheme.proportions.size();
    return b + kinds * a - (a + a * a) / 2;
}

// The direction runs from the pillar towards the viewer; a larger product means nearer to where
// the pillar faces.
bool ManyPillarsEnvironment::canSee(std::size_t pillar, vec2 direction) const {
    return KestrovanixMath::dot(_pillarDirections[pillar], direction) >= _fovCosines[pillar];
}

void ManyPillarsEnvironment::filterRay(vec3 up, vec3 ray, InterfaceContract::LongBool& accepted) const {
    // For unit vectors the product is the sine of the ray's angle to the horizontal, so rays too
    // steep, upwards or downwards, are refused.
    accepted = _filterRayCosine > std::abs(KestrovanixMath::dot(up, ray));
}

// Rays must be unit vectors. The pose is written only when found is true. With fewer than two
// known pillars markers comes back empty; in the other cases it has one entry per ray, NoMarker
// where nothing matched.
void ManyPillarsEnvironment::match(std::span<const vec3> rays, std::vector<MarkerIndex>& markers,
                                   KestrovanixMath::poseP3Q<float>& pose, InterfaceContract::LongBool& found) const {
    found = false;
    markers.clear();
    if (!_hasEnoughPillars) return;
    markers.assign(rays.size(), NoMarker);

    const PillarsDetection detection(std::vector<vec3>(rays.begin(), rays.end()), _scheme);
    if (!detection.valid || detection.pillars.size() < 2) return;
    const std::optional<MatchSample> sample =
        _scheme.allowGarbagePillars ? matchInternalGarbagePillars(detection) : matchInternal(detection);
    // One pillar's markers lie on a vertical line and leave the turn about it open, so a pose
    // needs two.
    if (!sample || sample->matchedCount < 2) return;

    std::vector<vec3> world;
    std::vector<vec3> tracker;
    // Runs through the detection's flat ray lists, which hold numMarkers entries per detected
    // pillar. An unmatched pillar must still move it on: with 3 markers and pillar 0 unmatched,
    // pillar 1 starts at 3.
    std::size_t d = 0;
    for (const std::size_t id : sample->pillarIds) {
        if (id == InvalidId) {
            d += detection.numMarkers;
            continue;
        }
        for (std::size_t j = 0; j < detection.numMarkers; ++j, ++d) {
            // Ray j of a detected pillar belongs to marker j of the known one, as both are ordered
            // from the bottom up.
            const std::size_t ray = detection.rayIndices[d];
            world.push_back(_markers[_firstMarkerOfPillar[id] + j]);
            tracker.push_back(rays[ray] * detection.rayDistances[d]);
            markers[ray] = static_cast<MarkerIndex>(_firstMarkerOfPillar[id] + j);
        }
    }
    // Degenerate rays carry no pose: answer nothing rather than a pose that is not a number.
    const std::optional<KestrovanixMath::poseP3Q<float>> fitted =
        KestrovanixMath::poseP3QFromPointsCorrespondence(world.size(), tracker, world);
    if (!fitted) {
        // Takes back the indices set in the loop above, so that markers and found agree.
        markers.assign(rays.size(), NoMarker);
        return;
    }
    pose = *fitted;
    found = true;
}

// Rays are compared with world directions as they are, so they must already be turned to the
// world's axes and have unit length; only the tracker's orientation need be known beforehand,
// besides its position.
void ManyPillarsEnvironment::matchByPosition(std::span<const vec3> rays, vec3 position,
                                             std::vector<MarkerIndex>& markers) const {
    markers.assign(rays.size(), NoMarker);
    if (!_hasEnoughPillars) return;
    std::vector<vec3> directions(_markers.size());
    for (std::size_t k = 0; k < _markers.size(); ++k) {
        const vec3 d = _markers[k] - position;
        directions[k] = d / KestrovanixMath::norm(d);
    }
    for (std::size_t r = 0; r < rays.size(); ++r) {
        const vec3& ray = rays[r];
        MarkerIndex answer = NoMarker;
        for (std::size_t k = 0; k < _markers.size(); ++k) {
            // Written as a negation so that a marker lying exactly at the position, whose
            // direction is not a number, is passed over.
            if (!(KestrovanixMath::dot(directions[k], ray) > MatchByPositionCosine)) continue;
            if (answer != NoMarker) {
                answer = DroppedMarker;  // two markers along the ray: ambiguous
                break;
            }
            // The ray's horizontal part is used as it is, not normalised.
            if (canSee(_pillarOfMarker[k], {-ray.x(), -ray.z()})) answer = static_cast<MarkerIndex>(k);
        }
        markers[r] = answer;
    }
}

// Strict matching: a hypothesis that leaves any detected pillar without a known partner is
// discarded.
std::optional<ManyPillarsEnvironment::MatchSample> ManyPillarsEnvironment::matchInternal(
    const PillarsDetection& detection) const {
    return rankedBest(detection, false);
}

// Tolerant matching: detected pillars without a partner are kept as InvalidId and only lower the
// hypothesis's rank.
std::optional<ManyPillarsEnvironment::MatchSample> ManyPillarsEnvironment::matchInternalGarbagePillars(
    const PillarsDetection& detection) const {
    return rankedBest(detection, true);
}

// Ranks hypotheses by the number of matched pillars first and by mean squared error second.
// Nothing is returned when the best has a rival with as many matches and an error closer than the
// ambiguity threshold.
std::optional<ManyPillarsEnvironment::MatchSample> ManyPillarsEnvironment::rankedBest(const PillarsDetection& detection,
                                                                                      bool garbagePillars) const {
    const std::vector<Pillar>& detected = detection.pillars;
    const std::size_t count = detected.size();
    if (count < 2) return std::nullopt;
    std::vector<vec2> floorPoints;
    for (const Pillar& pillar : detected) floorPoints.push_back(floorPoint(pillar.position));

    // Strict matching anchors on the farthest pair only; tolerant matching on every pair.
    std::vector<IdPair> anchors;
    if (garbagePillars) {
        for (std::size_t g = 0; g + 1 < count; ++g) {
            for (std::size_t h = g + 1; h < count; ++h) anchors.push_back({g, h});
        }
    } else {
        // The longest baseline is the one on which errors of position turn the fitted rotation
        // least. On a tie the first pair found stays.
        IdPair farthest{std::size_t{0}, std::size_t{1}};
        float largest = -1.0f;
        for (std::size_t f = 0; f + 1 < count; ++f) {
            for (std::size_t e = f + 1; e < count; ++e) {
                const float distance = KestrovanixMath::norm(detected[e].position - detected[f].position);
                if (distance > largest) {
                    largest = distance;
                    farthest = {f, e};
                }
            }
        }
        anchors.push_back(farthest);
    }

    std::optional<MatchSample> best;
    // Smallest error difference between the best sample and a rival with as many matches; the
    // largest float means no rival yet. At pillar length 1, a best error of 0.01 against 0.05
    // leaves 0.04, below 0.0625, so the answer is refused; against 0.09 it stands.
    float gap = LargestFloat;
    for (const IdPair& anchor : anchors) {
        const std::vector<IdPair> candidates = getCoanchorsCandidates(detected[anchor[0]], detected[anchor[1]]);
        // Strict matching has only this one anchor pair, so no candidate means no match; tolerant
        // matching goes on to the next pair.
        if (!garbagePillars && candidates.empty()) return std::nullopt;
        for (const IdPair& candidate : candidates) {
            std::optional<MatchSample> sample =
                juxtapose(anchor[0], anchor[1], candidate[0], candidate[1], detection, floorPoints);
            if (!sample) continue;
            if (!garbagePillars && sample->matchedCount != static_cast<std::int32_t>(count)) continue;
            if (!best) {
                best = std::move(sample);
                continue;
            }
            if (sample->matchedCount > best->matchedCount) {
                best = std::move(sample);
                // The old gap was measured between samples with fewer matches and says nothing
                // about the new best.
                gap = LargestFloat;
                continue;
            }
            if (sample->matchedCount < best->matchedCount) continue;
            // The same solution reached from another anchor pair is no rival.
            if (garbagePillars && sample->pillarIds == best->pillarIds) continue;
            const float diff = sample->meanSqrError - best->meanSqrError;
            if (diff > 0.0f) {
                gap = std::min(gap, diff);
            } else {
                best = std::move(sample);
                // The former best is now the nearest rival, since the others were no better than
                // it. Errors 0.10 then 0.02 give a gap of 0.08; equal errors give 0, which counts
                // as ambiguous.
                gap = -diff;
            }
        }
        // An ambiguity standing after an anchor's candidates ends the tolerant search; later
        // anchors are not tried.
        if (garbagePillars && gap < _ambiguityThreshold) return std::nullopt;
    }
    if (gap < _ambiguityThreshold) return std::nullopt;
    return best;
}

// Lists the known pairs that could be the detected pair a and b, judged by floor distance, height
// difference and kind. In each result the first id stands for a and the second for b.
std::vector<IdPair> ManyPillarsEnvironment::getCoanchorsCandidates(const Pillar& a, const Pillar& b) const {
    std::vector<IdPair> candidates;
    const std::size_t kinds = _scheme.proportions.size();
    // Single-marker and unknown kinds have no pair list, and kindPairIndex must not be asked for
    // one.
    if (a.kind >= kinds || b.kind >= kinds) return candidates;
    const float c = std::sqrt((b.position.x() - a.position.x()) * (b.position.x() - a.position.x()) +
                              (b.position.z() - a.position.z()) * (b.position.z() - a.position.z()));
    const float m = std::abs(b.position.y() - a.position.y());
    const bool tilted = m > _verticalThreshold;
    const bool sameKind = a.kind == b.kind;

    const std::vector<IdPair>& list = _kindPairs[kindPairIndex(a.kind, b.kind)];
    // Skips the pairs that are too short. For a detected distance of 2 and a search radius of 0.3,
    // the pairs considered are longer than 1.7 and no longer than 2.3.
    auto entry = std::partition_point(list.begin(), list.end(), [&](const IdPair& p) {
        return pairOffset(p[0], p[1]).floorDist <= c - _searchRadius;
    });
    for (; entry != list.end(); ++entry) {
        const std::size_t i = (*entry)[0], j = (*entry)[1];
        const Vec3AndFloorDist& offset = pairOffset(i, j);
        if (offset.floorDist > c + _searchRadius) break;
        const float dy = offset.offset.y();
        const float height = std::abs(dy);
        if (sameKind && !tilted) {
            // Which end is which cannot be told.
            if (height <= _verticalThreshold) {
                candidates.push_back({i, j});
                candidates.push_back({j, i});
            }
        } else if (tilted && height > _verticalThreshold && std::abs(height - m) < _heightTolerance) {
            // dy runs from i to j, so equal signs mean that a goes with i. If b is 0.4 above a and
            // j is 0.4 above i, the product is positive and the pair is (i, j).
            candidates.push_back((b.position.y() - a.position.y()) * dy > 0.0f ? IdPair{i, j} : IdPair{j, i});
        } else if (!sameKind) {
            // Different kinds tell the ends apart by themselves. Heights that failed the test
            // above do not exclude the pair here; juxtapose compares them again.
            candidates.push_back(a.kind == _pillars[i].kind ? IdPair{i, j} : IdPair{j, i});
        }
    }
    return candidates;
}

// Tests one hypothesis: that detA and detB are the known pillars envA and envB. The pose this
// implies predicts where the detected pillars stand in the world, and they are paired with known
// pillars near those places. The anchors get no special treatment there and must find their
// partners like the rest.
std::optional<ManyPillarsEnvironment::MatchSample> ManyPillarsEnvironment::juxtapose(
    std::size_t detA, std::size_t detB, std::size_t envA, std::size_t envB, const PillarsDetection& detection,
    const std::vector<vec2>& floorPoints) const {
    // Floor-plane rotation and translation carrying the detected anchors onto the known ones.
    const vec2 o = floorPoints[detA], m = floorPoints[detB];
    const vec2 p = floorPoint(_pillars[envA].position), q = floorPoint(_pillars[envB].position);
    const vec2 detectedCentre = (o + m) / 2.0f, knownCentre = (p + q) / 2.0f;
    const vec2 u[2] = {o - detectedCentre, m - detectedCentre};
    const vec2 w[2] = {p - knownCentre, q - knownCentre};
    const float s = KestrovanixMath::squaredNorm(u[0]) + KestrovanixMath::squaredNorm(u[1]);
    vec2 rotation;
    // Least-squares rotation in closed form: dot products add up to the cosine, cross products to
    // the sine. Anchors at (1, 0) and (-1, 0) going to (0, 1) and (0, -1) give (0, 1), a quarter
    // turn.
    for (std::size_t k = 0; k < 2; ++k) {
        rotation.x() += KestrovanixMath::dot(u[k], w[k]) / s;
        rotation.y() += (u[k].x() * w[k].y() - u[k].y() * w[k].x()) / s;
    }
    // Removes the scale left when the separations differ: 2 detected against 2.2 known gives a
    // length of 1.1 before this line.
    rotation = rotation / KestrovanixMath::norm(rotation);
    // Anchors on one floor point give no direction.
    if (!KestrovanixMath::isFinite(rotation)) return std::nullopt;
    // Midpoint goes to midpoint, so a difference in separation is shared equally: 2 against 2.2
    // leaves 0.1 at either anchor.
    const vec2 translation = knownCentre - rotate(rotation, detectedCentre);

    // The tracker stands at the translation; both anchors must be able to see it.
    for (const std::size_t anchor : {envB, envA}) {
        const vec2 towardsTracker = translation - floorPoint(_pillars[anchor].position);
        const vec2 direction = towardsTracker / KestrovanixMath::norm(towardsTracker);
        // A tracker exactly on the anchor's floor point has a direction that is not a number,
        // which passes here but would fail in canSee, so the two tests are not interchangeable.
        if (KestrovanixMath::dot(_pillarDirections[anchor], direction) < _fovCosines[anchor]) return std::nullopt;
    }

    const std::vector<Pillar>& detected = detection.pillars;
    MatchSample sample{std::vector<std::size_t>(detected.size(), InvalidId), translation, rotation, 0.0f, 0};
    std::vector<bool> used(_pillars.size(), false);
    const float knownAnchorHeight = _pillars[envA].position.y();
    const float detectedAnchorHeight = detected[detA].position.y();
    for (std::size_t i = 0; i < detected.size(); ++i) {
        const vec2 predicted = rotate(rotation, floorPoints[i]) + translation;
        const float detectedHeight = std::abs(detected[i].position.y() - detectedAnchorHeight);
        std::size_t single = InvalidId;
        std::size_t fitting = 0;
        for (const std::int32_t candidate : _grid.getPointsInCircle(predicted, _searchRadius)) {
            const std::size_t k = static_cast<std::size_t>(candidate);
            if (_pillars[k].kind != detected[i].kind) continue;
            // Heights are compared relative to the anchor A pillars, as the tracker's own height
            // in the world is not part of the hypothesis.
            const float knownHeight = std::abs(_pillars[k].position.y() - knownAnchorHeight);
            if (!(std::abs(knownHeight - detectedHeight) <= _heightTolerance)) continue;
            single = k;
            ++fitting;
        }
        // Two possible partners count no more than none: the detected pillar stays unmatched
        // rather than guessed.
        if (fitting != 1) continue;
        // The known pillar stays marked as used after the earlier match is withdrawn, so a third
        // claimant is turned away too.
        if (used[single]) {
            // A pillar contested by two detected pillars matches neither.
            for (std::size_t earlier = 0; earlier < i; ++earlier) {
                if (sample.pillarIds[earlier] == single) sample.pillarIds[earlier] = InvalidId;
            }
            continue;
        }
        used[single] = true;
        sample.pillarIds[i] = single;
    }

    // Starting from the detected points gives unmatched pillars an error of zero, while the mean
    // still divides by all of them: three detected, two matched and each 0.1 off, gives 0.02 / 3.
    // Errors therefore compare only between samples with equal matchedCount, as rankedBest does.
    std::vector<vec2> predicted = floorPoints;
    for (std::size_t i = 0; i < detected.size(); ++i) {
        const std::size_t id = sample.pillarIds[i];
        if (id == InvalidId) continue;
        // The known position is brought into the tracker's frame, where the detected points are.
        predicted[i] = rotateBack(rotation, floorPoint(_pillars[id].position) - translation);
        ++sample.matchedCount;
    }
    sample.meanSqrError = calcMeanSqrError(predicted, floorPoints);
    return sample;
}

}  // namespace Kestrovanix::Zyl::Environment::Pillars

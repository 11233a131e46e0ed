/*
 * Finds pillars in a set of rays without knowing the tracker's pose. Rays are reduced to an
 * azimuth and an elevation tangent about the y axis, and those close in azimuth form groups. A
 * group whose vertical spacing fits the scheme becomes a pillar, at the distance its known length
 * implies. placePillars then averages the pillars' own directions into an up vector and levels
 * their positions with it. The constructor runs all these steps, and its results count only when
 * valid is true.
 */
#include <kestrovanix/pillars/PillarsDetection.h>

#include <kestrovanix/math/quaternion.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

namespace Kestrovanix::Zyl::Environment::Pillars {
namespace {

constexpr float Pi = 3.1415927f;
constexpr float TwoPi = 6.2831855f;
// In radians, about 1.7 degrees; it bounds the gap between neighbours and also the width of a
// whole run.
constexpr float AzimuthGap = 0.03f;
// A difference of tangents. As distance is length over span, it leaves out pillars more than 4
// pillar lengths away.
constexpr float LeastElevationSpan = 0.25f;
constexpr float KindTolerance = 0.001f;

// An azimuth difference brought into (-pi, pi).
float wrapped(float a) {
    if (-Pi < a && a < Pi) return a;
    // For 6.2 this is one turn, which leaves about -0.083.
    const float turns = std::round(a / TwoPi);
    return static_cast<float>(static_cast<double>(a) - static_cast<double>(turns) * static_cast<double>(TwoPi));
}

// The scheme kind whose proportions fit the group's gap ratios best, or none. Kinds whose list
// does not fit numMarkers, and the single-marker kind number, never match.
std::size_t kindOf(const std::vector<float>& ratios, const Scheme& scheme) {
    constexpr std::size_t None = std::numeric_limits<std::size_t>::max();
    std::size_t best = None;
    float bestError = 0.0f;
    const std::size_t kinds = std::min(scheme.proportions.size(), SingleMarkerKind);
    for (std::size_t k = 0; k < kinds; ++k) {
        const std::vector<float>& proportions = scheme.proportions[k];
        if (proportions.size() != ratios.size()) continue;
        float error = 0.0f;
        for (std::size_t j = 0; j < ratios.size(); ++j) {
            const float d = proportions[j] - ratios[j];
            error += d * d;
        }
        // On a tie the lower kind number stays.
        if (best == None || error < bestError) {
            best = k;
            bestError = error;
        }
    }
    return best != None && bestError <= KindTolerance ? best : None;
}

}  // namespace

PillarsDetection::PillarsDetection(std::vector<vec3> rays, Scheme scheme) {
    rayCount = rays.size();
    if (rayCount < scheme.numMarkers) return;
    numMarkers = scheme.numMarkers;

    std::vector<RayAngles> angles(rayCount);
    for (std::size_t i = 0; i < rayCount; ++i) {
        const vec3& r = rays[i];
        angles[i].azimuth = static_cast<float>(std::atan2(static_cast<double>(r.z()), static_cast<double>(r.x())));
        const float cosSquared = 1.0f - r.y() * r.y();
        // For a unit ray the root is its horizontal length, so y 0.6 gives 0.6 / 0.8 = 0.75.
        angles[i].elevationTangent =
            static_cast<float>(static_cast<double>(r.y()) / std::sqrt(static_cast<double>(cosSquared)));
    }

    std::vector<std::size_t> kinds;
    if (numMarkers >= 2) {
        for (Group& group : findGroups(angles)) acceptGroup(std::move(group), rays, angles, scheme, kinds);
    }
    if (kinds.empty()) return;
    valid = placePillars(rays, kinds, scheme);
}

// Sorts the ray indices by azimuth and cuts them into runs of close neighbours. The groups are not
// yet ordered by height; acceptGroup does that.
std::vector<PillarsDetection::Group> PillarsDetection::findGroups(const std::vector<RayAngles>& angles) const {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(rayCount);
    std::vector<std::size_t> sorted(rayCount);
    std::iota(sorted.begin(), sorted.end(), std::size_t{0});
    std::sort(sorted.begin(), sorted.end(),
              [&](std::size_t a, std::size_t b) { return angles[a].azimuth < angles[b].azimuth; });
    const auto azimuth = [&](std::ptrdiff_t i) { return angles[sorted[static_cast<std::size_t>(i)]].azimuth; };
    const auto difference = [&](std::ptrdiff_t later, std::ptrdiff_t earlier) {
        return wrapped(azimuth(later) - azimuth(earlier));
    };
    const auto smallGap = [&](std::ptrdiff_t i) { return std::abs(difference(i + 1, i)) < AzimuthGap; };
    const auto groupOf = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
        return Group(sorted.begin() + from, sorted.begin() + to + 1);
    };

    std::vector<Group> groups;
    std::ptrdiff_t start = 0;
    // Inclusive, unlike the usual end of a range.
    std::ptrdiff_t end = n - 1;
    // A pillar straddling the azimuth seam at +-pi shows as a run at each end of the list.
    if (std::abs(difference(n - 1, 0)) < AzimuthGap) {
        std::ptrdiff_t tail = n - 1;
        while (tail > 0 && smallGap(tail - 1)) --tail;
        std::ptrdiff_t head = 0;
        while (head < n - 1 && smallGap(head)) ++head;
        // Counts both runs together: 10 rays with tail 8 and head 1 make 4. A tail of 0 means that
        // all rays form one run.
        const bool enough = static_cast<std::size_t>((n - tail) + (head + 1)) >= numMarkers || tail == 0;
        if (enough && difference(head, tail) < AzimuthGap) {
            if (tail == 0) {
                groups.push_back(groupOf(0, n - 1));
            } else {
                Group seam = groupOf(tail, n - 1);
                const Group front = groupOf(0, head);
                seam.insert(seam.end(), front.begin(), front.end());
                groups.push_back(std::move(seam));
            }
            // Only an accepted seam group takes its rays out of the list; otherwise the loop below
            // tries its halves as separate runs.
            start = head + 1;
            end = tail - 1;
        }
    }
    // A lone last ray is not looked at, as a group needs at least two.
    for (std::ptrdiff_t d = start; d < end;) {
        std::ptrdiff_t k = d;
        while (k + 1 <= end && smallGap(k)) ++k;
        // A run whose gaps are all small but whose span is not is dropped whole.
        if (static_cast<std::size_t>(k - d + 1) >= numMarkers && std::abs(difference(k, d)) < AzimuthGap) {
            groups.push_back(groupOf(d, k));
        }
        d = k + 1;
    }
    return groups;
}

// Appends to the lists only after the checks have passed, so rayIndices and rayDistances hold
// numMarkers entries for each entry of kinds, and marker j of pillar p is at p * numMarkers + j.
void PillarsDetection::acceptGroup(Group group, const std::vector<vec3>& rays, const std::vector<RayAngles>& angles,
                                   const Scheme& scheme, std::vector<std::size_t>& kinds) {
    std::sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) { return rays[a].y() < rays[b].y(); });
    const auto tangent = [&](std::size_t j) { return angles[group[j]].elevationTangent; };
    const float span = tangent(group.size() - 1) - tangent(0);
    // The negated form also refuses a span that is not a number.
    if (!(span >= LeastElevationSpan)) return;

    // With two markers there are no inner ones to tell kinds apart, so the kind is 0.
    std::size_t kind = 0;
    if (numMarkers > 2) {
        std::vector<float> ratios(numMarkers - 2);
        // On an upright pillar the tangent is height over distance, so the distance cancels out:
        // tangents 0.1, 0.2 and 0.5 give a ratio of 0.25.
        for (std::size_t j = 1; j + 1 < numMarkers; ++j) ratios[j - 1] = (tangent(j) - tangent(0)) / span;
        kind = kindOf(ratios, scheme);
        if (kind == std::numeric_limits<std::size_t>::max()) return;
    }

    // Horizontal distance of the pillar; the highest ray of the group sets the span even when
    // the group holds more rays than the scheme has markers.
    const float horizontal = scheme.pillarLength / span;
    for (std::size_t j = 0; j < numMarkers; ++j) {
        // Length along the ray: horizontal distance 2 and tangent 0.75 give 2.5.
        const float t = tangent(j);
        rayIndices.push_back(group[j]);
        rayDistances.push_back(
            static_cast<float>(static_cast<double>(horizontal) * std::sqrt(static_cast<double>(t * t + 1.0f))));
    }
    kinds.push_back(kind);
}

// Needs at least one kind, as the sum is divided by their count.
bool PillarsDetection::placePillars(const std::vector<vec3>& rays, const std::vector<std::size_t>& kinds,
                                    const Scheme& scheme) {
    const auto point = [&](std::size_t entry) { return rays[rayIndices[entry]] * rayDistances[entry]; };
    vec3 sum;
    for (std::size_t p = 0; p < kinds.size(); ++p) {
        // From the lowest marker to the highest, scaled to unit length so that pillars weigh
        // equally.
        const vec3 v = point(p * numMarkers + numMarkers - 1) - point(p * numMarkers);
        sum += v / KestrovanixMath::norm(v);
    }
    up = sum / static_cast<float>(kinds.size());

    const KestrovanixMath::quaternion<float> level =
        KestrovanixMath::normalized(KestrovanixMath::quaternionFromToNn(up, KestrovanixMath::UnitY{}));
    for (std::size_t p = 0; p < kinds.size(); ++p) {
        // Built at the origin, so its heights are those above the base. Each levelled point less
        // its marker's height is one estimate of the base, and their mean is the position.
        const std::vector<vec3> markers = Pillar{{}, kinds[p]}.getMarkers(scheme);
        vec3 base;
        for (std::size_t j = 0; j < numMarkers; ++j) {
            const float height = j < markers.size() ? markers[j].y() : 0.0f;
            base += KestrovanixMath::mul(level, point(p * numMarkers + j)) - vec3(0.0f, height, 0.0f);
        }
        // Pillars placed earlier stay in the list, so callers must test valid before using them.
        if (!KestrovanixMath::isFinite(base)) return false;
        pillars.push_back({base / static_cast<float>(numMarkers), kinds[p]});
    }
    return true;
}

}  // namespace Kestrovanix::Zyl::Environment::Pillars

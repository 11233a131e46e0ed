/*
 * Places a pillar's markers in space: the bottom end first, then one for each proportion of its
 * kind, and the top end last. A single-marker pillar yields its bare position, without the
 * vertical offset.
 */
#include <kestrovanix/pillars/Pillar.h>

#include <span>

namespace Kestrovanix::Zyl::Environment::Pillars {

std::vector<vec3> Pillar::getMarkers(const Scheme& scheme) const {
    if (kind == SingleMarkerKind) return {position};
    const float x = position.x(), y = position.y(), z = position.z();
    const float length = scheme.pillarLength;
    const float offset = scheme.pillarsVerticalOffset;
    // A kind the scheme does not have reads nothing outside it.
    const std::span<const float> proportions =
        kind < scheme.proportions.size() ? std::span<const float>(scheme.proportions[kind]) : std::span<const float>();
    std::vector<vec3> markers;
    markers.reserve(proportions.size() + 2);
    markers.push_back({x, y + offset, z});
    // Interpolates between the ends: y 0, length 2, offset 0 and p 0.25 give 0.5.
    for (const float p : proportions) markers.push_back({x, y * (1.0f - p) + (y + length) * p + offset, z});
    markers.push_back({x, y + length + offset, z});
    return markers;
}

}  // namespace Kestrovanix::Zyl::Environment::Pillars

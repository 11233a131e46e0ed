#include "kestrovanix/pillars/Pillar.h"

namespace Kestrovanix::Zyl::Environment::Pillars {

std::vector<vec3> Pillar::getMarkers(const Scheme& scheme) const {
    const float x = position.x(), y = position.y(), z = position.z();
    if (kind == SingleMarkerKind) return {position};
    const float length = scheme.pillarLength;
    const float offset = scheme.pillarsVerticalOffset;
    static const std::vector<float> none;
    const std::vector<float>& proportions = kind < scheme.proportions.size() ? scheme.proportions[kind] : none;
    std::vector<vec3> markers;
    markers.reserve(proportions.size() + 2);
    markers.push_back({x, y + offset, z});
    {
        for (const float p : proportions) {
            markers.push_back({x, y * (1.0f - p) + (y + length) * p + offset, z});
        }
    }
    markers.push_back({x, y + length + offset, z});
    return markers;
}

}  // namespace Kestrovanix::Zyl::Environment::Pillars

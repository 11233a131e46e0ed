#pragma once

#include <kestrovanix/pillars/Pillar.h>
#include <kestrovanix/pillars/Scheme.h>

#include <cstddef>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Pillars {

// Finds pillars among the rays of one camera frame: vertical lines of markers whose spacing
// fits the scheme. The rays' Y axis is taken as roughly vertical; the vertical is then refined
// from the pillars found, and every pillar's base point is given in the frame levelled by it,
// camera at the origin. All the work happens in the constructor.
class PillarsDetection {
public:
    PillarsDetection(std::vector<vec3> rays, Scheme scheme);

    std::vector<Pillar> pillars;          // accepted pillars, levelled base point and kind
    std::vector<std::size_t> rayIndices;  // numMarkers per pillar, lowest ray first
    std::size_t rayCount = 0;
    std::vector<float> rayDistances;  // along each ray of rayIndices to its marker, metres
    vec3 up;                          // mean vertical of the pillars, tracker frame
    bool valid = false;
    std::size_t numMarkers = 0;

private:
    struct RayAngles {
        float azimuth;
        float elevationTangent;
    };
    using Group = std::vector<std::size_t>;

    std::vector<Group> findGroups(const std::vector<RayAngles>& angles) const;
    void acceptGroup(Group group, const std::vector<vec3>& rays, const std::vector<RayAngles>& angles,
                     const Scheme& scheme, std::vector<std::size_t>& kinds);
    bool placePillars(const std::vector<vec3>& rays, const std::vector<std::size_t>& kinds, const Scheme& scheme);
};

}  // namespace Kestrovanix::Zyl::Environment::Pillars

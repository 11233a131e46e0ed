#pragma once
// A room of the pillars tests as a simulated marker scene.

#include "SyntheticRoom.h"

#include <kestrovanix/simmotion/Trajectory.h>

#include <vector>

namespace OptimizerTest {

// The room's markers pillar by pillar, as the pillars environment lists them; a pillar is seen
// whole or not at all. The view limits are the caller's.
inline Kestrovanix::Sim::MarkerScene pillarsScene(const std::vector<PillarsTest::DirectedPillar>& room) {
    Kestrovanix::Sim::MarkerScene scene;
    for (std::size_t id = 0; id < room.size(); ++id) {
        for (const PillarsTest::vec3& m : room[id].getMarkers(PillarsTest::Scheme::Kestrovanix())) {
            scene.markers.push_back(KestrovanixMath::vectorCast<double>(m));
            scene.groups.push_back(static_cast<std::uint32_t>(id));
        }
    }
    return scene;
}

}  // namespace OptimizerTest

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

// Walking round the middle of a 10 m room at head height, the tracker tilted a little.
inline Kestrovanix::Sim::WalkingCircle::Parameters roomWalk() {
    Kestrovanix::Sim::WalkingCircle::Parameters p;
    p.centre = {5.0, 1.3, 5.0};
    p.tilt = 0.05;
    return p;
}

// Standing still where the walk starts.
inline Kestrovanix::Sim::WalkingCircle::Parameters roomStill() {
    Kestrovanix::Sim::WalkingCircle::Parameters p = roomWalk();
    p.angularSpeed = 0.0;
    p.bobAmplitude = 0.0;
    p.swayAmplitude = 0.0;
    p.tiltAmplitude = 0.0;
    return p;
}

}  // namespace OptimizerTest

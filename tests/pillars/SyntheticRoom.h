#pragma once
// Synthetic rooms and the rays a camera at a known pose sees in them.

#include <kestrovanix/envmath/PoseFromCorrespondences.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/pillars/Pillar.h>
#include <kestrovanix/pillars/PillarData.h>

#include <cmath>
#include <random>
#include <vector>

namespace PillarsTest {

using namespace Kestrovanix::Zyl::Environment::Pillars;
using Pose = KestrovanixMath::poseP3Q<float>;
using KestrovanixMath::quaternion;

// The tracker at position C turned by R: a world point M is seen along normalize(R^T (M - C)).
inline vec3 rayTo(const Pose& camera, const vec3& marker) {
    const vec3 local = KestrovanixMath::mul(KestrovanixMath::conj(camera.rotation), marker - camera.position);
    return local / KestrovanixMath::norm(local);
}

inline quaternion<float> heading(float angle) {
    return KestrovanixMath::quaternionFromAxisAngle(vec3(0.0f, 1.0f, 0.0f), angle);
}

// A heading turn followed by a tilt of the given size about a horizontal axis.
inline quaternion<float> headingAndTilt(float angle, float tilt, float tiltAxisAngle) {
    const vec3 axis(std::cos(tiltAxisAngle), 0.0f, std::sin(tiltAxisAngle));
    return KestrovanixMath::quaternionFromAxisAngle(axis, tilt) * heading(angle);
}

// Angle of the rotation between two unit quaternions, in double precision: the arc cosine of a
// float dot product cannot tell angles below about a milliradian apart.
inline float angleBetween(const quaternion<float>& a, const quaternion<float>& b) {
    const quaternion<double> r =
        KestrovanixMath::conj(KestrovanixMath::quaternionCast<double>(a)) * KestrovanixMath::quaternionCast<double>(b);
    return static_cast<float>(2.0 * std::atan2(KestrovanixMath::norm(r.vec()), std::abs(r.w)));
}

// What the camera sees: the rays of the markers of the given pillars, pillar by pillar, and
// for each ray its index in the room's marker list.
struct View {
    std::vector<vec3> rays;
    std::vector<std::uint32_t> markerIndices;
};

inline View viewOf(const Pose& camera, const std::vector<DirectedPillar>& room, const Scheme& scheme,
                   const std::vector<std::size_t>& seen) {
    std::vector<std::size_t> firstMarker;
    std::size_t count = 0;
    for (const DirectedPillar& pillar : room) {
        firstMarker.push_back(count);
        count += pillar.getMarkers(scheme).size();
    }
    View view;
    for (const std::size_t id : seen) {
        const std::vector<vec3> markers = room[id].getMarkers(scheme);
        for (std::size_t j = 0; j < markers.size(); ++j) {
            view.rays.push_back(rayTo(camera, markers[j]));
            view.markerIndices.push_back(static_cast<std::uint32_t>(firstMarker[id] + j));
        }
    }
    return view;
}

inline std::vector<PillarData> toData(const std::vector<DirectedPillar>& pillars) {
    std::vector<PillarData> data;
    for (const DirectedPillar& p : pillars) {
        data.push_back({p.position, static_cast<std::uint32_t>(p.kind), p.angle01, p.fov01});
    }
    return data;
}

// About n pillars of the built-in scheme's three kinds over a side x side floor, at least
// minGap apart; the same seed gives the same room.
inline std::vector<DirectedPillar> randomRoom(std::size_t n, float side, float minGap, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(0.0f, side);
    std::vector<DirectedPillar> room;
    while (room.size() < n) {
        const vec3 p(coordinate(random), 0.0f, coordinate(random));
        bool apart = true;
        for (const DirectedPillar& q : room) apart = apart && KestrovanixMath::norm(q.position - p) >= minGap;
        if (apart) room.push_back({p, room.size() % 3, 0.0f, 1.0f});
    }
    return room;
}

}  // namespace PillarsTest

/*
 * Gives tests an environment they can construct whose own overrides report nothing: no markers, no
 * match, no bytes. Whatever else a test observes therefore comes from the inherited class.
 */
#pragma once

#include <kestrovanix/patterns/ZylEnvironmentWithCorners.h>

#include <utility>
#include <vector>

// The smallest concrete environment: the toolkit's own behaviour, nothing of a real layout.
class TestEnvironment : public ZylEnvironmentWithCorners {
public:
    TestEnvironment(std::vector<Bar> bars, const Vec3& markerOffsets)
        : ZylEnvironmentWithCorners(std::move(bars), markerOffsets) {}

    std::vector<Vec3> getMarkers() const override { return {}; }
    // Both output arguments stay as the caller passed them.
    bool match(const std::vector<Vec3>&, std::vector<MarkerIndex>&, KestrovanixMath::poseP3Q<float>&) const override {
        return false;
    }
    void matchByPosition(const std::vector<Vec3>&, const Vec3&, std::vector<MarkerIndex>&) const override {}
    std::vector<std::uint8_t> serialize() const override { return {}; }
};

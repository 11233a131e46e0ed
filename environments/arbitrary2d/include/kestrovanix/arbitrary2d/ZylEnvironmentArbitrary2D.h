#pragma once

#include <kestrovanix/arbitrary2d/ILibrary.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/envmath/Grid2DSearch.h>

#include <cstddef>
#include <span>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Arbitrary2D {

// Markers at known places on one horizontal plane: a ceiling seen looking up, or a floor
// seen looking down. Layout point (x, y) is the marker at world (x, height, y); its place in
// the layout is its MarkerIndex. Nothing changes after construction, so every operation may
// run on several threads at once.
class ZylEnvironmentArbitrary2D
    : public InterfaceContract::Implements<ZylEnvironmentArbitrary2D, InterfaceContract::InterfacedObject,
                                           IEnvironment> {
public:
    // The pair tables grow with the square of the marker count: larger layouts are refused.
    static constexpr std::size_t MaxMarkers = 2048;

    // Throws std::runtime_error for fewer than 3 or more than MaxMarkers points, for two
    // points at the same place (every matching threshold would be 0) and for coordinates or
    // a height that are not finite.
    ZylEnvironmentArbitrary2D(std::vector<vec2> markers, float height, bool floor);

    void isMutable(InterfaceContract::LongBool& mutableMarkers) const;
    void getMarkers(std::vector<vec3>& markers) const;
    void filterRay(vec3 up, vec3 ray, InterfaceContract::LongBool& accepted) const;
    // Rays in a frame whose Y axis is the world vertical, heading unknown. On success the
    // pose and one index per ray are written; otherwise found is false and nothing else is.
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& indices, KestrovanixMath::poseP3Q<float>& pose,
               InterfaceContract::LongBool& found) const;
    // World-frame rays from the tracker at position: the one marker near where each ray
    // meets the plane, else NoMarker.
    void matchByPosition(std::span<const vec3> rays, vec3 position, std::vector<MarkerIndex>& indices) const;

private:
    // q -> (a·q.x − b·q.y + t.x, b·q.x + a·q.y + t.y): a turn with uniform scale and a shift.
    struct Similarity {
        float a = 0.0f;
        float b = 0.0f;
        vec2 t;
        vec2 operator()(const vec2& q) const;
    };

    // The map taking P onto A and Q onto B.
    static Similarity twoPointSimilarity(const vec2& P, const vec2& Q, const vec2& A, const vec2& B);
    std::vector<vec2> projectRays(std::span<const vec3> rays) const;
    // Markers nearest to the images of the points; false when one has no marker in reach.
    bool matchPoints(const std::vector<vec2>& points, const Similarity& map, std::vector<MarkerIndex>& matched) const;
    Similarity fit(const std::vector<vec2>& points, const std::vector<MarkerIndex>& matched) const;
    float meanSquaredError(const std::vector<vec2>& points, const std::vector<MarkerIndex>& matched,
                           const Similarity& map) const;
    KestrovanixMath::poseP3Q<float> poseOf(const Similarity& map) const;

    float _ambiguityThreshold = 0.0f;
    bool _floor;
    float _height;
    std::vector<vec2> _markers;
    KestrovanixMath::Grid2DSearch<float> _grid;
    float _minMarkerDistance;
    // Row-major N × N; entry [i][j] holds the distance of points i and j for i < j, others 0.
    std::vector<float> _pairDistances;
    std::vector<KestrovanixMath::vector<std::size_t, 2>> _pairs;
    std::vector<float> _sortedPairDistances;
};

}  // namespace Kestrovanix::Zyl::Environment::Arbitrary2D

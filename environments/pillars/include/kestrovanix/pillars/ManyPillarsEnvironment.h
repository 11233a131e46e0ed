#pragma once

#include <kestrovanix/pillars/Pillar.h>
#include <kestrovanix/pillars/PillarsDetection.h>
#include <kestrovanix/pillars/Scheme.h>

#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/envmath/Grid2DSearch.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Pillars {

using vec2 = KestrovanixMath::vector<float, 2>;
using IdPair = KestrovanixMath::vector<std::size_t, 2>;

// A room of vertical pillars. Rays are matched on the floor plane: detected pillars are fitted
// to known ones by pairs of anchors, every hypothesis is scored, ambiguous answers are refused,
// and the pose is fitted to all matched markers. Read-only after construction, so every
// operation may run on several threads at once.
class ManyPillarsEnvironment
    : public InterfaceContract::Implements<ManyPillarsEnvironment, InterfaceContract::InterfacedObject, IEnvironment> {
public:
    // Layouts beyond these are refused: the tables grow with the square of the pillar count
    // and with the square of the kind count, and layouts come from outside.
    static constexpr std::size_t MaxPillars = 2048;
    static constexpr std::size_t MaxKinds = SingleMarkerKind;

    static constexpr std::size_t InvalidId = std::numeric_limits<std::size_t>::max();

    struct Vec3AndFloorDist {
        vec3 offset;
        float floorDist = 0.0f;
    };

    struct MatchSample {
        std::vector<std::size_t> pillarIds;  // per detected pillar, or InvalidId
        vec2 translation;
        vec2 rotation;  // (cos, sin)
        float meanSqrError = 0.0f;
        std::int32_t matchedCount = 0;
    };

    // Throws std::invalid_argument naming what is inconsistent in the layout.
    ManyPillarsEnvironment(std::vector<DirectedPillar> pillars, Scheme scheme);

    // IEnvironment
    void isMutable(InterfaceContract::LongBool& mutableMarkers) const { mutableMarkers = false; }
    void getMarkers(std::vector<vec3>& markers) const { markers = _markers; }
    void filterRay(vec3 up, vec3 ray, InterfaceContract::LongBool& accepted) const;
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& markers, KestrovanixMath::poseP3Q<float>& pose,
               InterfaceContract::LongBool& found) const;
    void matchByPosition(std::span<const vec3> rays, vec3 position, std::vector<MarkerIndex>& markers) const;

    // Steps of match, open to tests.
    std::optional<MatchSample> matchInternal(const PillarsDetection& detection) const;
    std::optional<MatchSample> matchInternalGarbagePillars(const PillarsDetection& detection) const;
    std::vector<IdPair> getCoanchorsCandidates(const Pillar& a, const Pillar& b) const;
    std::optional<MatchSample> juxtapose(std::size_t detA, std::size_t detB, std::size_t envA, std::size_t envB,
                                         const PillarsDetection& detection, const std::vector<vec2>& floorPoints) const;

    float searchRadius() const { return _searchRadius; }
    float heightTolerance() const { return _heightTolerance; }
    float verticalThreshold() const { return _verticalThreshold; }
    float ambiguityThreshold() const { return _ambiguityThreshold; }

private:
    static void checkLayout(const std::vector<DirectedPillar>& pillars, const Scheme& scheme);
    std::size_t kindPairIndex(std::size_t a, std::size_t b) const;
    bool canSee(std::size_t pillar, vec2 direction) const;
    std::optional<MatchSample> rankedBest(const PillarsDetection& detection, bool garbagePillars) const;

    float _filterRayCosine = 0.9396926f;  // cos 20 degrees
    float _searchRadius;
    float _heightTolerance;
    float _verticalThreshold;
    float _ambiguityThreshold;  // compared with differences of mean squared errors
    Scheme _scheme;
    std::vector<DirectedPillar> _pillars;         // index = pillar id
    std::vector<vec2> _pillarDirections;          // (cos, sin) of the facing angle over (x, z)
    std::vector<float> _fovCosines;               // cos(fov01 * pi) per pillar
    std::vector<std::vector<IdPair>> _kindPairs;  // per unordered kind pair, sorted by floor distance
    std::vector<Vec3AndFloorDist> _pairOffsets;   // n x n, row i column j: position_j - position_i
    KestrovanixMath::Grid2DSearch<float> _grid;
    std::vector<vec3> _markers;
    std::vector<std::size_t> _firstMarkerOfPillar;
    std::vector<std::size_t> _pillarOfMarker;
    std::vector<std::size_t> _markerCountOfPillar;
    bool _hasEnoughPillars;

    const Vec3AndFloorDist& pairOffset(std::size_t i, std::size_t j) const {
        return _pairOffsets[i * _pillars.size() + j];
    }
};

}  // namespace Kestrovanix::Zyl::Environment::Pillars

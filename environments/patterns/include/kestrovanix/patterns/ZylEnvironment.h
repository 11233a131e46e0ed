#pragma once

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/patterns/ConflictMatrix.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace Kestrovanix::Zyl::Environment {
// Index into an environment's marker list; values above 0xFFFFFFF0 are never indices.
using MarkerIndex = std::uint32_t;
}  // namespace Kestrovanix::Zyl::Environment

// Base of environments whose markers lie on straight three-marker patterns. The static
// helpers find such patterns among 2-D marker images and rate pairs of patterns as
// conflicting, so that ConflictMatrix::solve can list the consistent sets of patterns.
class ZylEnvironment : public virtual Kestrovanix::InterfaceContract::InterfacedObject {
public:
    using MarkerIndex = Kestrovanix::Zyl::Environment::MarkerIndex;
    using Point = KestrovanixMath::vector<float, 2>;
    using Vec3 = KestrovanixMath::vector<float, 3>;
    // Indices into a point list: first, middle, last; the middle lies near the segment
    // from first to last.
    using Pattern = KestrovanixMath::vector<unsigned long, 3>;

    virtual bool isMutable() const { return false; }
    virtual std::uint32_t getUpdateId() const { return 0; }
    // Every marker position; element k is the marker of index k.
    virtual std::vector<Vec3> getMarkers() const = 0;
    // True when the ray points against the measured up direction.
    virtual bool filterRay(const Vec3& up, const Vec3& ray) const;
    // One index per ray, 0xFFFFFFFF for a ray without marker; true when a pose was found.
    virtual bool match(const std::vector<Vec3>& rays, std::vector<MarkerIndex>& markers,
                       KestrovanixMath::poseP3Q<float>& pose) const = 0;
    // One index per ray, matched near a known position.
    virtual void matchByPosition(const std::vector<Vec3>& rays, const Vec3& position,
                                 std::vector<MarkerIndex>& markers) const = 0;
    // The environment's record, as its plug-in writes it.
    virtual std::vector<std::uint8_t> serialize() const = 0;

    // window: (along, across, shear) of the search ellipse around a pair's midpoint, in
    // units of the pair's length, blended with the default along-axis 0.5 by scale.
    static std::vector<Pattern> findAllPossiblePatterns(const std::vector<Point>& points, float ratio,
                                                        const Vec3& window, float scale);
    static std::vector<float> calculateLengthsForPatterns(const std::vector<Point>& points,
                                                          const std::vector<Pattern>& patterns);
    // (cos 4θ, sin 4θ) of each pattern's direction θ: equal for directions at right angles.
    static std::vector<Point> calcQuadAngleSinCosForPatterns(const std::vector<Point>& points,
                                                             const std::vector<Pattern>& patterns);
    static void addLengthConflictsToMatrix(ConflictMatrix& matrix, const std::vector<float>& lengths, float tolerance);
    static void addQuadAngleConflictsToMatrix(ConflictMatrix& matrix, const std::vector<Point>& quadAngles,
                                              float limit);
    // Patterns that share a marker conflict. No matrix for more than ConflictMatrix::MaxSize
    // patterns; a marker index at or past markerCount throws std::out_of_range.
    static std::optional<ConflictMatrix> buildMarkersConflictMatrix(const std::vector<Pattern>& patterns,
                                                                    unsigned long markerCount);

protected:
    ZylEnvironment() = default;
};

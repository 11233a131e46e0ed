/*
 * Wraps an underlying environment, built through the selector, and appends fixed extra markers to
 * its list. createInstance decodes the record, and the constructor loads the selector, builds the
 * underlying environment and fills the combined list. Reads of that list go through withMarkers,
 * which refreshes it under the lock when the underlying environment is mutable. Matching without a
 * position is forwarded unchanged, while matchByPosition compares rays with the combined list.
 */
#include <kestrovanix/additionalmarkers/Serialization.h>
#include <kestrovanix/additionalmarkers/ZylEnvironmentAdditionalMarkers.h>

#include <cmath>
#include <stdexcept>

namespace Kestrovanix::Zyl::Environment::AdditionalMarkers {

namespace {

constexpr const char* SelectorName = "KestrovanixZylEnvironmentSelector";
// cos 2°, the widest angle between a ray and the marker it is given.
constexpr float MatchCosine = 0.99939084f;
// A ray is ambiguous unless its second-nearest marker is more than this many times as far
// away in angle as its nearest.
constexpr float AmbiguityRatio = 5.0f;

Selector::ILibrary loadSelector() {
    const std::string besideThisPlugin =
        InterfaceContract::PathResolver::getCurrentModulePath() + "lib" + SelectorName + ".so";
    Selector::ILibrary selector = InterfaceContract::getLibraryInterface<Selector::ILibrary>(besideThisPlugin.c_str());
    // The dynamic loader's own search, for a selector installed elsewhere.
    if (!selector) selector = InterfaceContract::getLibraryInterface<Selector::ILibrary>(SelectorName);
    if (!selector) throw std::runtime_error("_selectorLibrary == nullptr");
    return selector;
}

std::vector<vec3> markersOf(const IEnvironment& environment) {
    std::vector<vec3> markers;
    environment.getMarkers(markers);
    return markers;
}

}  // namespace

InterfaceContract::ObjectPtr<ZylEnvironmentAdditionalMarkers> ZylEnvironmentAdditionalMarkers::createInstance(
    const std::string& data) {
    using namespace Serialization;
    const SerializationVersion0 record = Record::deserialize(KestrovanixSerialization::Base64Converter::decode(data));
    std::vector<vec3> markers;
    markers.reserve(record.get<additionalMarkers>().size());
    for (const Marker& m : record.get<additionalMarkers>()) markers.emplace_back(m.get<x>(), m.get<y>(), m.get<z>());
    return InterfaceContract::ObjectPtr<ZylEnvironmentAdditionalMarkers>::create(
        std::move(markers), record.get<underlyingEnvironmentBase64>());
}

// Members are destroyed in reverse order of declaration, so the underlying environment goes before
// the selector library that built it.
ZylEnvironmentAdditionalMarkers::ZylEnvironmentAdditionalMarkers(std::vector<vec3> additionalMarkers,
                                                                 std::string underlyingCode)
    : _additionalMarkers(std::move(additionalMarkers)), _selectorLibrary(loadSelector()) {
    // Inside a selector call this re-enters the selector on the same thread, which its
    // recursive lock allows.
    _selectorLibrary.createEnvironment(std::string_view(underlyingCode), _underlyingEnvironment);
    InterfaceContract::LongBool underlyingIsMutable;
    // Asked once and kept: the answer decides for the object's whole life whether withMarkers
    // refreshes and locks.
    _underlyingEnvironment.isMutable(underlyingIsMutable);
    _underlyingIsMutable = underlyingIsMutable;
    // For an immutable underlying environment this is the only fill. No lock is needed, as no
    // other thread can know the object yet.
    refreshMarkers();
}

void ZylEnvironmentAdditionalMarkers::refreshMarkers() {
    // Read first, so that a failing read leaves both lists as they were.
    std::vector<vec3> underlying = markersOf(_underlyingEnvironment);
    std::vector<vec3> markers = underlying;
    // Added markers go last: with 4 underlying markers, the first added one has index 4.
    markers.insert(markers.end(), _additionalMarkers.begin(), _additionalMarkers.end());
    // Everything that can throw is done by now; the two moves cannot, so both lists change
    // together.
    _underlyingMarkers = std::move(underlying);
    _markers = std::move(markers);
}

template <class Use>
void ZylEnvironmentAdditionalMarkers::withMarkers(Use&& use) {
    // An immutable list never changes after construction, so callers may read it at the same time
    // without the lock.
    if (!_underlyingIsMutable) {
        use(_markers);
        return;
    }
    std::lock_guard lock(_markersMutex);
    refreshMarkers();
    // Still under the lock, since another caller's refresh would replace the vector while use
    // reads it.
    use(_markers);
}

void ZylEnvironmentAdditionalMarkers::isMutable(InterfaceContract::LongBool& mutableMarkers) const {
    mutableMarkers = _underlyingIsMutable;
}

void ZylEnvironmentAdditionalMarkers::getMarkers(std::vector<vec3>& markers) {
    withMarkers([&](const std::vector<vec3>& current) { markers = current; });
}

void ZylEnvironmentAdditionalMarkers::filterRay(vec3, vec3, InterfaceContract::LongBool& accepted) const {
    accepted = true;
}

void ZylEnvironmentAdditionalMarkers::match(std::span<const vec3> rays, std::vector<MarkerIndex>& indices,
                                            KestrovanixMath::poseP3Q<float>& pose,
                                            InterfaceContract::LongBool& found) const {
    _underlyingEnvironment.match(rays, indices, pose, found);
}

void ZylEnvironmentAdditionalMarkers::matchByPosition(std::span<const vec3> rays, vec3 position,
                                                      std::vector<MarkerIndex>& indices) {
    // Directions are copied out so that the lock is held only while they are built, not during the
    // ray loop. They keep one entry per marker in list order, which makes k the marker's index;
    // leaving out the NaN entries would shift the later ones.
    std::vector<vec3> directions;
    withMarkers([&](const std::vector<vec3>& markers) {
        directions.reserve(markers.size());
        // A marker at the position gets no direction (NaN) and so never wins.
        for (const vec3& m : markers) directions.push_back((m - position) / KestrovanixMath::norm(m - position));
    });
    indices.assign(rays.size(), NoMarker);
    for (std::size_t r = 0; r < rays.size(); ++r) {
        // -1 is the cosine of 180°, so with a single marker the second angle stays 180° and the
        // ambiguity test below cannot drop a match.
        float best = -1.0f, second = -1.0f;
        MarkerIndex bestIndex = NoMarker;
        for (std::size_t k = 0; k < directions.size(); ++k) {
            const float c = KestrovanixMath::dot(rays[r], directions[k]);
            if (c > best) {
                // The former best becomes the runner-up, otherwise a close rival seen earlier
                // would be forgotten.
                second = best;
                best = c;
                bestIndex = static_cast<MarkerIndex>(k);
            } else if (c > second) {
                second = c;
            }
        }
        if (bestIndex == NoMarker || best < MatchCosine) continue;
        // With the nearest marker at 0.5° the limit is 2.5°: a second marker at 2° makes the ray a
        // DroppedMarker, one at 3° leaves the nearest as the match. The angles are compared, not
        // the cosines, because the ratio is one of angles.
        indices[r] = AmbiguityRatio * std::acos(best) > std::acos(second) ? DroppedMarker : bestIndex;
    }
}

}  // namespace Kestrovanix::Zyl::Environment::AdditionalMarkers

#pragma once

#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/selector/ILibrary.h>

#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace Kestrovanix::Zyl::Environment::AdditionalMarkers {

// Another environment, built through the selector from its environment code, with loose
// markers added at known places. Matching from nothing is the underlying environment's alone;
// the added markers follow the underlying ones in the marker list (so the underlying indices
// stay valid) and take part in matching with a known position.
class ZylEnvironmentAdditionalMarkers
    : public InterfaceContract::Implements<ZylEnvironmentAdditionalMarkers, InterfaceContract::InterfacedObject,
                                           IEnvironment> {
public:
    // data: the Base64 text of the record. Never empty; failures throw.
    static InterfaceContract::ObjectPtr<ZylEnvironmentAdditionalMarkers> createInstance(const std::string& data);

    // Loads the selector beside this plug-in (else by its bare name through the dynamic
    // loader) and builds the underlying environment with it. Failures of the selector and of
    // the underlying environment are thrown with their own codes and messages.
    ZylEnvironmentAdditionalMarkers(std::vector<vec3> additionalMarkers, std::string underlyingCode);

    void isMutable(InterfaceContract::LongBool& mutableMarkers) const;
    void getMarkers(std::vector<vec3>& markers);
    void filterRay(vec3 up, vec3 ray, InterfaceContract::LongBool& accepted) const;
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& indices, KestrovanixMath::poseP3Q<float>& pose,
               InterfaceContract::LongBool& found) const;
    // World-frame unit rays from the tracker at position: the marker within 2° of each ray,
    // DroppedMarker when another marker is nearly as close in angle, else NoMarker.
    void matchByPosition(std::span<const vec3> rays, vec3 position, std::vector<MarkerIndex>& indices);

private:
    // Runs use on the current marker list, read again first from a mutable underlying
    // environment; the list cannot change while use runs.
    template <class Use>
    void withMarkers(Use&& use);
    void refreshMarkers();

    std::vector<vec3> _additionalMarkers;
    Selector::ILibrary _selectorLibrary;
    IEnvironment _underlyingEnvironment;
    bool _underlyingIsMutable = false;
    std::vector<vec3> _underlyingMarkers;
    std::vector<vec3> _markers;
    // Guards _underlyingMarkers and _markers, which change only when the underlying
    // environment is mutable; taken by getMarkers and matchByPosition, never with another lock.
    std::mutex _markersMutex;
};

}  // namespace Kestrovanix::Zyl::Environment::AdditionalMarkers

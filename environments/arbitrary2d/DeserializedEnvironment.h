/*
 * Holds one decoded layout and hands out its three parts on request. The constructor takes the
 * layout over by move, and each getter copies its part into the caller's variable, so results stay
 * usable after the object is gone.
 */
#pragma once

#include <kestrovanix/arbitrary2d/Serialization.h>

#include <utility>

namespace Kestrovanix::Zyl::Environment::Arbitrary2D {

// A layout as its record holds it; never changed.
class DeserializedEnvironment
    : public InterfaceContract::Implements<DeserializedEnvironment, InterfaceContract::InterfacedObject,
                                           IDeserializedEnvironment> {
public:
    explicit DeserializedEnvironment(Serialization::Layout layout) : _layout(std::move(layout)) {}

    void getMarkers(std::vector<vec2>& markers) const { markers = _layout.markers; }
    void getHeight(float& height) const { height = _layout.height; }
    void getFloor(InterfaceContract::LongBool& floor) const { floor = _layout.floor; }

private:
    const Serialization::Layout _layout;
};

}  // namespace Kestrovanix::Zyl::Environment::Arbitrary2D

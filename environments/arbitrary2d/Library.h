#pragma once

#include <kestrovanix/arbitrary2d/ILibrary.h>
#include <kestrovanix/arbitrary2d/ZylEnvironmentArbitrary2D.h>
#include <kestrovanix/environment/ZylEnvironmentConstructorGeneric.h>

#include <span>
#include <string>
#include <string_view>

// The environment is made from the record behind its data text.
template <>
struct ZylEnvironmentFactory<Kestrovanix::Zyl::Environment::Arbitrary2D::ZylEnvironmentArbitrary2D> {
    static Kestrovanix::InterfaceContract::ObjectPtr<
        Kestrovanix::Zyl::Environment::Arbitrary2D::ZylEnvironmentArbitrary2D>
    create(const std::string& data);
};

namespace Kestrovanix::Zyl::Environment::Arbitrary2D {

// The plug-in's library object: stateless, one per getLibraryInterface call.
class Library : public ZylEnvironmentConstructorGeneric<ZylEnvironmentArbitrary2D>,
                public InterfaceContract::Implements<Library, InterfaceContract::InterfacedObject, ILibrary> {
public:
    void serialize(std::span<const vec2> markers, float height, InterfaceContract::LongBool floor, std::string& data);
    void deserialize(std::string_view data, IDeserializedEnvironment& layout);
};

}  // namespace Kestrovanix::Zyl::Environment::Arbitrary2D

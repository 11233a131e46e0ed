/*
 * Connects the plug-in's interface to the two layers below it: the text codec and the environment
 * class. Text from serialize goes either to create, which builds a working environment, or to
 * deserialize, which only exposes the stored values.
 */
#include "Library.h"

#include "DeserializedEnvironment.h"

#include <kestrovanix/environment/ZylEnvironmentLibrary.h>

using Kestrovanix::Zyl::Environment::Arbitrary2D::ZylEnvironmentArbitrary2D;

// Faults in the text throw from fromText, faults in the layout from the environment's constructor.
Kestrovanix::InterfaceContract::ObjectPtr<ZylEnvironmentArbitrary2D>
ZylEnvironmentFactory<ZylEnvironmentArbitrary2D>::create(const std::string& data) {
    using namespace Kestrovanix::Zyl::Environment::Arbitrary2D::Serialization;
    Layout layout = fromText(data);
    return Kestrovanix::InterfaceContract::ObjectPtr<ZylEnvironmentArbitrary2D>::create(std::move(layout.markers),
                                                                                        layout.height, layout.floor);
}

namespace Kestrovanix::Zyl::Environment::Arbitrary2D {

void Library::serialize(std::span<const vec2> markers, float height, InterfaceContract::LongBool floor,
                        std::string& data) {
    data = Serialization::toText({{markers.begin(), markers.end()}, height, floor});
}

// No environment is built here, so a layout of two points, which create refuses, can still be read
// back.
void Library::deserialize(std::string_view data, IDeserializedEnvironment& layout) {
    layout = InterfaceContract::ObjectPtr<DeserializedEnvironment>::create(Serialization::fromText(std::string(data)))
                 .as<IDeserializedEnvironment>();
}

}  // namespace Kestrovanix::Zyl::Environment::Arbitrary2D

KX_ENVIRONMENT_LIBRARY_ENTRY_POINT(Kestrovanix::Zyl::Environment::Arbitrary2D::Library,
                                   Kestrovanix::Zyl::Environment::Arbitrary2D::ILibrary)

/*
 * Joins the additional-markers environment to the plug-in's entry point. The generic constructor
 * base is given the environment class to build, Implements presents the object as ILibrary, and
 * the entry-point macro, standing outside the namespace, names both types in full.
 */
#include <kestrovanix/additionalmarkers/ILibrary.h>
#include <kestrovanix/additionalmarkers/ZylEnvironmentAdditionalMarkers.h>
#include <kestrovanix/environment/ZylEnvironmentConstructorGeneric.h>
#include <kestrovanix/environment/ZylEnvironmentLibrary.h>

namespace Kestrovanix::Zyl::Environment::AdditionalMarkers {

// The plug-in's library object: stateless, one per getLibraryInterface call.
class Library : public ZylEnvironmentConstructorGeneric<ZylEnvironmentAdditionalMarkers>,
                public InterfaceContract::Implements<Library, InterfaceContract::InterfacedObject, ILibrary> {};

}  // namespace Kestrovanix::Zyl::Environment::AdditionalMarkers

KX_ENVIRONMENT_LIBRARY_ENTRY_POINT(Kestrovanix::Zyl::Environment::AdditionalMarkers::Library,
                                   Kestrovanix::Zyl::Environment::AdditionalMarkers::ILibrary)

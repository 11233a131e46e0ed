#pragma once

#include <kestrovanix/environment/IEnvironmentConstructor.h>

namespace Kestrovanix::Zyl::Environment::AdditionalMarkers {

// The plug-in's library interface: createEnvironment and nothing more.
KX_INTERFACE(ILibrary, IEnvironmentConstructor, "523fe8d5-b11d-41e5-9c7a-a95bb2b37dc2");

}  // namespace Kestrovanix::Zyl::Environment::AdditionalMarkers

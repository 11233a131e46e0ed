#pragma once

#include <kestrovanix/environment/IEnvironment.h>

namespace Kestrovanix::Zyl::Environment {

// Builds an environment from its data text (the part of an environment code behind its "~").
// The caller holds the one reference of the environment handed out.
KX_INTERFACE(IEnvironmentConstructor, IInterface, "b691107e-d628-4c62-8003-e4d784b342e7",
             (createEnvironment, InString, OutItf<IEnvironment>));

}  // namespace Kestrovanix::Zyl::Environment

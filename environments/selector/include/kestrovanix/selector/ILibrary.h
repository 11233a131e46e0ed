#pragma once

#include <kestrovanix/environment/IEnvironmentConstructor.h>

namespace Kestrovanix::Zyl::Environment::Selector {

// The selector library's face. All selector objects of a process share one registry.
//  - registerEnvironmentProvider(name, provider): provider serves codes of that name from now
//    on, replacing (and releasing) one registered before; the selector keeps its own reference.
//  - unregisterEnvironmentProvider(name): forgets and releases it; an unknown name is no error.
//  - createEnvironment(code, out): the environment the code describes; out gets one reference.
KX_INTERFACE(ILibrary, IInterface, "2ef251c9-e0d5-46ad-8ae0-967ded908f2a",
             (registerEnvironmentProvider, InString, InItf<IEnvironmentConstructor>),
             (unregisterEnvironmentProvider, InString), (createEnvironment, InString, OutItf<IEnvironment>));

}  // namespace Kestrovanix::Zyl::Environment::Selector

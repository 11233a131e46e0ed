#pragma once

#include <kestrovanix/pillars/IDeserializedEnvironment.h>
#include <kestrovanix/pillars/IScheme.h>
#include <kestrovanix/pillars/PillarData.h>

#include <kestrovanix/environment/IEnvironmentConstructor.h>

namespace Kestrovanix::Zyl::Environment::Pillars {

// The pillars plug-in's library interface; slot 3 is createEnvironment from a data text.
//  - serialize(pillars, scheme, text): the data text of the layout (record version 2, URL-safe
//    Base64 without "="); the scheme is read through its slots and its name is never written.
//    Fewer than two markers per pillar fail with "wrong numMarkersPerPillar value".
//  - deserialize(text, layout): the layout of a data text of any record version.
//  - getSchemeByName(name, scheme): a new copy of the built-in scheme of exactly that name, or
//    an empty reference (no error) for a name the library does not know.
KX_INTERFACE(ILibrary, IEnvironmentConstructor, "8c5671c0-07d0-4ca0-8666-39eb75d7f073",
             (serialize, InArray<PillarData>, InItf<IScheme>, OutString),
             (deserialize, InString, OutItf<IDeserializedEnvironment>), (getSchemeByName, InString, OutItf<IScheme>));

}  // namespace Kestrovanix::Zyl::Environment::Pillars

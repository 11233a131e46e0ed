#pragma once

#include <kestrovanix/pillars/IScheme.h>
#include <kestrovanix/pillars/PillarData.h>

namespace Kestrovanix::Zyl::Environment::Pillars {

// A layout read back from its data text.
//  - getPillars: the pillars in record order.
//  - getScheme: a new scheme object holding its own copy of the read scheme.
KX_INTERFACE(IDeserializedEnvironment, InterfaceContract::IInterface, "28eb9cd7-28dc-4318-aa95-32886161e14b",
             (getPillars, OutArray<PillarData>), (getScheme, OutItf<IScheme>));

}  // namespace Kestrovanix::Zyl::Environment::Pillars

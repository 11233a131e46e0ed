#pragma once
// The base interface of every host-side task client.

#include <kestrovanix/contract/Contract.h>

namespace Kestrovanix::DeviceNetwork {

// isTaskFinished: true once the task's network side has ended.
KX_INTERFACE(ICotask, InterfaceContract::IInterface, "FD95F649-562A-4819-A816-26B76CD9D8D6",
             (isTaskFinished, Out<InterfaceContract::LongBool>));

static_assert(sizeof(ICotask::Table) == 4 * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork

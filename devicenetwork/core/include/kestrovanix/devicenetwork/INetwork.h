#pragma once

#include <kestrovanix/contract/Contract.h>

namespace Kestrovanix::DeviceNetwork {

// A network of devices admitted by one filter. Its operations join as the network lands.
KX_INTERFACE(INetwork, InterfaceContract::IInterface, "EB7F3989-5CB7-42EA-9110-52D712F39CE8");

}  // namespace Kestrovanix::DeviceNetwork

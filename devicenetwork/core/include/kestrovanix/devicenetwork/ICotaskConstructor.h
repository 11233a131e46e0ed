#pragma once
// The base interface of every cotask constructor: which nodes of a network can run the
// constructor's task. The network arrives borrowed (the caller adds one reference for the
// call, which the constructor releases).

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/INetwork.h>

namespace Kestrovanix::DeviceNetwork {

// isSupported: the network's answer for the node, passed through unchanged.
// findSupportedNodes: the nodes that announced the task, in the network's order.
KX_INTERFACE(ICotaskConstructor, InterfaceContract::IInterface, "9ecfa909-d13c-4c29-a87e-8925b7846638",
             (isSupported, InItf<INetwork>, In<NodeHandle>, Out<InterfaceContract::LongBool>),
             (findSupportedNodes, InItf<INetwork>, OutArray<NodeHandle>));

static_assert(sizeof(ICotaskConstructor::Table) == 5 * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork

#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/IDeviceFilter.h>

#include <cstdint>

namespace Kestrovanix::DeviceNetwork {

// A device node of one network; 0 is no node.
using NodeHandle = std::uint32_t;

// 0 idle, 1 task running, 2 invalid.
using NodeStatus = std::uint32_t;

// A network of devices admitted by one filter. The task receiver, the blocking stream and the
// property client cross as plain IInterface references (the same binary form) until their own
// interfaces are declared.
KX_INTERFACE(INetwork, InterfaceContract::IInterface, "EB7F3989-5CB7-42EA-9110-52D712F39CE8",
             (getUpdateId, Out<std::uint32_t>),
             (getCurrentTime, Out<std::uint64_t>),
             (getDeviceFilter, OutItf<IDeviceFilter>),
             (getNodes, OutArray<NodeHandle>),
             (nodeGetStatus, In<NodeHandle>, Out<NodeStatus>),
             (nodeGetCurrentOutofsyncTime, In<NodeHandle>, Out<float>),
             (nodeIsTaskSupported, In<NodeHandle>, In<InterfaceContract::InterfaceID>, Out<InterfaceContract::LongBool>),
             (nodeGetParent, In<NodeHandle>, Out<NodeHandle>),
             (nodeGetPhysicalPath, In<NodeHandle>, OutString),
             (nodeStartTask, In<NodeHandle>, In<InterfaceContract::InterfaceID>, InItf<InterfaceContract::IInterface>,
              OutItf<InterfaceContract::IInterface>),
             (nodeStartTask2, In<NodeHandle>, In<InterfaceContract::InterfaceID>, OutItf<InterfaceContract::IInterface>),
             (nodeGetStringProperty, In<NodeHandle>, InString, OutString),
             (nodeGetBinaryProperty, In<NodeHandle>, InString, OutArray<std::uint8_t>),
             (nodeStartPropertyTask, In<NodeHandle>, OutItf<InterfaceContract::IInterface>));

// QueryInterface, AddRef, Release and slots 3 to 16.
static_assert(sizeof(INetwork::Table) == 17 * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork

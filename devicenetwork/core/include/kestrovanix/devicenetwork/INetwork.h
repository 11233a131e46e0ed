#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/IDeviceFilter.h>
#include <kestrovanix/devicenetwork/IPropertyCotask.h>
#include <kestrovanix/devicenetwork/ISynchronousConnection.h>
#include <kestrovanix/devicenetwork/Interop.h>

#include <cstdint>

namespace Kestrovanix::DeviceNetwork {

// A device node of one network; 0 is no node.
using NodeHandle = std::uint32_t;

// 0 idle, 1 task running, 2 invalid.
using NodeStatus = std::uint32_t;

// A network of devices admitted by one filter.
KX_INTERFACE(
    INetwork, InterfaceContract::IInterface, "EB7F3989-5CB7-42EA-9110-52D712F39CE8", (getUpdateId, Out<std::uint32_t>),
    (getCurrentTime, Out<std::uint64_t>), (getDeviceFilter, OutItf<IDeviceFilter>), (getNodes, OutArray<NodeHandle>),
    (nodeGetStatus, In<NodeHandle>, Out<NodeStatus>), (nodeGetCurrentOutofsyncTime, In<NodeHandle>, Out<float>),
    (nodeIsTaskSupported, In<NodeHandle>, In<InterfaceContract::InterfaceID>, Out<InterfaceContract::LongBool>),
    (nodeGetParent, In<NodeHandle>, Out<NodeHandle>), (nodeGetPhysicalPath, In<NodeHandle>, OutString),
    (nodeStartTask, In<NodeHandle>, In<InterfaceContract::InterfaceID>, InItf<Interop::IDataReceiver>,
     OutItf<Interop::IDataReceiver>),
    (nodeStartTask2, In<NodeHandle>, In<InterfaceContract::InterfaceID>, OutItf<ISynchronousConnection>),
    (nodeGetStringProperty, In<NodeHandle>, InString, OutString),
    (nodeGetBinaryProperty, In<NodeHandle>, InString, OutArray<std::uint8_t>),
    (nodeStartPropertyTask, In<NodeHandle>, OutItf<IPropertyCotask>));

// QueryInterface, AddRef, Release and slots 3 to 16.
static_assert(sizeof(INetwork::Table) == 17 * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork

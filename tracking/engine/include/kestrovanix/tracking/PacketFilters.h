#pragma once
// Packet dumps and packet filters of task connections, as the tracking library hands them to
// tools:
//  - IPropertyCollection: the node properties recorded in a dump (keys in the dump's order,
//    not unique; a lookup answers the first equal key, or fails "key: no such property");
//  - IDumpPlayer: a dump replayed as if the device were talking. It is a connection: set the
//    replaying cotask's connection as its data receiver, then each doPacket reads one packet
//    record and, when it is of the replayed direction, delivers it; false once the dump has
//    ended. Packets sent to the player are dropped.
//  - IPacketFilter: sees and passes on both streams of a connection; incoming is device to
//    cotask, outgoing cotask to device.

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/Interop.h>

#include <cstdint>

namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters {

KX_INTERFACE(IPropertyCollection, InterfaceContract::IInterface, "eba70444-9761-4586-8c20-54a0e989c3c9",
             (getPropertyCount, Out<std::uint32_t>), (getPropertyKey, In<std::uint32_t>, OutString),
             (getStringProperty, InString, OutString), (getBinaryProperty, InString, OutArray<std::uint8_t>));

KX_INTERFACE(IDumpPlayer, Interop::IConnection, "6b2d6609-c5d2-4b0a-8670-e5d3ffe81990",
             (getTaskId, Out<InterfaceContract::InterfaceID>), (getProperties, OutItf<IPropertyCollection>),
             (hasFinished, Out<InterfaceContract::LongBool>), (getNumPacketsDone, Out<std::uint32_t>),
             (doPacket, Out<InterfaceContract::LongBool>));

KX_INTERFACE(IPacketFilter, InterfaceContract::IInterface, "47e05f06-d673-477e-bc3d-d03862215133",
             (setIncomingDataReceiver, InItf<Interop::IDataReceiver>),
             (setOutgoingDataReceiver, InItf<Interop::IDataReceiver>), (processIncomingPacket, In<Interop::Packet>),
             (processOutgoingPacket, In<Interop::Packet>));

static_assert(sizeof(IPropertyCollection::Table) == 7 * sizeof(void*));
static_assert(sizeof(IDumpPlayer::Table) == 10 * sizeof(void*));
static_assert(sizeof(IPacketFilter::Table) == 7 * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters

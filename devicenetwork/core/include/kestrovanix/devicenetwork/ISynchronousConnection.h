#pragma once
// A task run without a receiver of the client's own: the client polls or waits for the
// device's packets and writes its own.

#include <kestrovanix/devicenetwork/Interop.h>

namespace Kestrovanix::DeviceNetwork {

// getPackets waits for packets and returns all received since the previous read (empty once
// the task has finished); getAvailablePackets does the same without waiting. The data
// pointers stay valid until the next read. writePacket reports ok = false for any refusal.
KX_INTERFACE(ISynchronousConnection, InterfaceContract::IInterface, "AF7402E8-2A23-442B-8230-D41F55EF5DC0",
             (getPackets, OutArray<Interop::Packet>),
             (getAvailablePackets, Out<InterfaceContract::LongBool>, OutArray<Interop::Packet>),
             (writePacket, In<Interop::Packet>, Out<InterfaceContract::LongBool>));

static_assert(sizeof(ISynchronousConnection::Table) == 6 * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork

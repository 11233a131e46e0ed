#pragma once
// Task packets and the interfaces through which they travel between a node's task and its
// host-side client.

#include <kestrovanix/contract/Contract.h>

#include <cstddef>
#include <cstdint>

namespace Kestrovanix::DeviceNetwork::Interop {

// One task message. id is the message's index in its direction's message set; data is lent
// for the duration of the call only.
struct Packet {
    uint8_t id = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};
static_assert(sizeof(Packet) == 24 && alignof(Packet) == 8);
static_assert(offsetof(Packet, data) == 8 && offsetof(Packet, size) == 16);

// Takes task packets. A non-zero code refuses the packet.
KX_INTERFACE(IDataReceiver, InterfaceContract::IInterface, "D86EF57E-603E-4D3D-9FFE-B145ABD9C0AA",
             (packet, In<Packet>));

// A client's end of a task: it takes the device's packets and is given the task's write path.
KX_INTERFACE(IConnection, IDataReceiver, "D1761312-D6EB-41F6-9733-9388D7906238",
             (setDataReceiver, InItf<IDataReceiver>));

static_assert(sizeof(IDataReceiver::Table) == 4 * sizeof(void*));
static_assert(sizeof(IConnection::Table) == 5 * sizeof(void*));

}  // namespace Kestrovanix::DeviceNetwork::Interop

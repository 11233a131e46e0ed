#pragma once
// Traffic observation: a client implements ISniffer and installs it through ISnifferable.

#include <kestrovanix/contract/Contract.h>

#include <cstdint>

namespace Kestrovanix::DeviceNetwork::Sniffer {

// Implemented by the client and never queried by the library, so it has no identifier of its
// own (the null id stands in). Each call gets the link id that the link's transmitter took.
KX_INTERFACE(ISniffer, InterfaceContract::IInterface, "00000000-0000-0000-0000-000000000000",
             (onConnect, InString, In<uint32_t>),  // device path of the link, link id
             (onDisconnect, In<uint32_t>), (onReceive, In<uint32_t>, InArray<uint8_t>),
             (onTransmit, In<uint32_t>, InArray<uint8_t>));

// setSniffer: the library keeps its own reference to the new sniffer and releases the one it
// replaces; null uninstalls; installing the current sniffer again changes nothing.
KX_INTERFACE(ISnifferable, InterfaceContract::IInterface, "B6E88B77-AB34-4AF2-B280-B109C31673A1",
             (setSniffer, InItf<ISniffer>));

}  // namespace Kestrovanix::DeviceNetwork::Sniffer

/*
 * Ties a transmitter type to its node count and ring sizes as compile-time constants; the USB and
 * TCP aliases differ only in the transmitter and the opening arguments.
 */
#pragma once
// The parts of one link type: its transmitter, its capacities and the arguments that open it.

#include <kestrovanix/devicenetwork/link/DeviceBlender.h>
#include <kestrovanix/devicenetwork/transport/HostTcpTransmitter.h>
#include <kestrovanix/devicenetwork/transport/HostUsbTransmitter.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Kestrovanix::DeviceNetwork {

template <class TransmitterType, size_t NodeCount, size_t DataRingSize, size_t PacketRingSize, class... Args>
struct InStream {
    // Both aliases pass 127, so changing DeviceBlender::MaxNodes alone stops them from compiling
    // when they are instantiated.
    static_assert(NodeCount == DeviceBlender::MaxNodes, "the node table holds 127 nodes");
    using Transmitter = TransmitterType;
    static constexpr size_t Nodes = NodeCount;
    static constexpr size_t DataRing = DataRingSize;
    static constexpr size_t PacketRing = PacketRingSize;
};

using UsbInStream = InStream<HostUsbTransmitter, 127, 4096, 64, std::shared_ptr<KestrovanixUsbLibrary::UsbDevice>>;
using TcpInStream = InStream<HostTcpTransmitter, 127, 4096, 64, std::string, uint16_t>;

}  // namespace Kestrovanix::DeviceNetwork

/*
 * Sits between two packet receivers and records traffic on its way through. Both directions share
 * one process routine, which copies the receiver reference, writes the packet to the dump and then
 * calls the receiver. They also share one writer, and therefore one file and one running time base
 * for short headers.
 */
#include "dumps/PacketDumpWriterFilter.h"

#include <kestrovanix/tracking/KestrovanixCorporateClock.h>

#include <utility>

namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters {

using Zyl::Tracking::KestrovanixCorporateClock;

// _file must stay declared before _writer, which keeps a reference to it.
PacketDumpWriterFilter::PacketDumpWriterFilter(const std::string& fileName, bool incomingDirection)
    : _file(fileName, std::ios::out | std::ios::binary | std::ios::app),
      _writer(_file, true),
      _incomingDirection(incomingDirection) {}

// With false the writer starts empty with zero properties declared, so packets pass its check at
// once, and the first one's delta is measured from time 0.
PacketDumpWriterFilter::PacketDumpWriterFilter(std::ofstream&& stream, bool incomingDirection)
    : _file(std::move(stream)), _writer(_file, false), _incomingDirection(incomingDirection) {}

void PacketDumpWriterFilter::replace(Interop::IDataReceiver& slot, const Interop::IDataReceiver& receiver) {
    // Declared before the lock, so it is destroyed after the unlock; the swapped-out receiver is
    // released then.
    Interop::IDataReceiver previous = receiver;
    std::lock_guard lock(_receiverMutex);
    std::swap(previous, slot);
}

void PacketDumpWriterFilter::setIncomingDataReceiver(const Interop::IDataReceiver& receiver) {
    replace(_incoming, receiver);
}

void PacketDumpWriterFilter::setOutgoingDataReceiver(const Interop::IDataReceiver& receiver) {
    replace(_outgoing, receiver);
}

void PacketDumpWriterFilter::processIncomingPacket(const Interop::Packet& packet) {
    process(_incoming, _incomingDirection, packet);
}

void PacketDumpWriterFilter::processOutgoingPacket(const Interop::Packet& packet) {
    process(_outgoing, !_incomingDirection, packet);
}

void PacketDumpWriterFilter::process(Interop::IDataReceiver& slot, bool direction, const Interop::Packet& packet) {
    Interop::IDataReceiver receiver;  // held for the call, released after every lock
    {
        // The local copy keeps the receiver usable even if replace swaps the slot during the call.
        std::lock_guard lock(_receiverMutex);
        receiver = slot;
    }
    if (!receiver) return;
    {
        // This lock ends before the receiver is called, so a slow receiver does not hold up
        // recording of the other direction.
        std::lock_guard lock(_writerMutex);
        // Stamped under the writer's mutex, so times never go backwards within the file.
        const std::int64_t time = KestrovanixCorporateClock::now().time_since_epoch().count();
        _writer.writePacket(time, direction, packet.id, packet.size, packet.data);
    }
    receiver.packet(packet);
}

}  // namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters

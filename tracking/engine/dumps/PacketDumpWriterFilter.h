#pragma once
// A packet filter that records every packet it passes into a packet dump, with the time of
// passage and a direction bit, before passing it on.

#include "dumps/PacketDump.h"

#include <kestrovanix/tracking/PacketFilters.h>

#include <fstream>
#include <mutex>
#include <string>

namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters {

// A packet of a direction without receiver is neither recorded nor passed on, and succeeds.
// Otherwise it is recorded first; a recording failure ("cannot write to stream", a payload
// over 255 bytes) stops it there with that error, so with a dump that cannot be written no
// packet of either direction gets through. A receiver's refusal is thrown with its code and
// message; the packet stays recorded.
//
// The two directions may run on two threads at once, and receivers may be replaced while
// packets flow: one mutex serialises the writer, another guards the receiver references, held
// only to copy or swap them, never across a receiver call or a release.
class PacketDumpWriterFilter
    : public InterfaceContract::Implements<PacketDumpWriterFilter, InterfaceContract::InterfacedObject, IPacketFilter> {
public:
    // Appends to the file, which should hold a dump's header already: the first packet gets a
    // long header. A file that cannot be opened fails at the first packet.
    PacketDumpWriterFilter(const std::string& fileName, bool incomingDirection);
    // Takes over an open stream on which another writer wrote the header: packets only.
    PacketDumpWriterFilter(std::ofstream&& stream, bool incomingDirection);

    void setIncomingDataReceiver(const Interop::IDataReceiver& receiver);
    void setOutgoingDataReceiver(const Interop::IDataReceiver& receiver);
    // Recorded with the incoming direction bit, outgoing ones with its negation.
    void processIncomingPacket(const Interop::Packet& packet);
    void processOutgoingPacket(const Interop::Packet& packet);

private:
    void process(Interop::IDataReceiver& slot, bool direction, const Interop::Packet& packet);
    void replace(Interop::IDataReceiver& slot, const Interop::IDataReceiver& receiver);

    std::ofstream _file;
    std::mutex _writerMutex;  // guards _writer and the file
    PacketDumpWriter _writer;
    const bool _incomingDirection;
    std::mutex _receiverMutex;  // guards the two references
    Interop::IDataReceiver _incoming;
    Interop::IDataReceiver _outgoing;
};

}  // namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters

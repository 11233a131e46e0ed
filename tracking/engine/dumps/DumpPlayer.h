#pragma once
// Replaying a packet dump as if the device were talking, and the properties it recorded.

#include "dumps/PacketDump.h"

#include <kestrovanix/tracking/PacketFilters.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters {

// Keys and values in the dump's order; immutable, readable from any thread. A lookup answers
// the first key equal byte for byte; none: std::out_of_range "key: no such property".
class PropertyCollection : public InterfaceContract::Implements<PropertyCollection, InterfaceContract::InterfacedObject,
                                                                IPropertyCollection> {
public:
    // std::invalid_argument "keys and values must be of the same size" when they differ.
    PropertyCollection(std::vector<std::string> keys, std::vector<std::vector<std::uint8_t>> values);

    void getPropertyCount(std::uint32_t& count) const;
    // std::out_of_range "index: no such property" at or past the count.
    void getPropertyKey(std::uint32_t index, std::string& key) const;
    void getStringProperty(std::string_view key, std::string& value) const;
    void getBinaryProperty(std::string_view key, std::vector<std::uint8_t>& value) const;

    const std::vector<std::uint8_t>& find(std::string_view key) const;

private:
    const std::vector<std::string> _keys;
    const std::vector<std::vector<std::uint8_t>> _values;
};

// Reads the dump's header and properties when made; each doPacket consumes one packet record
// and delivers it when its direction bit is the replayed one. No lock: doPacket and
// setDataReceiver run on one thread at a time.
class DumpPlayer : public InterfaceContract::Implements<DumpPlayer, InterfaceContract::InterfacedObject, IDumpPlayer> {
public:
    // A missing file, or one cut inside its header or properties: "cannot read from stream".
    DumpPlayer(const std::string& fileName, bool direction);

    // Packets toward the recorded device go nowhere.
    void packet(const Interop::Packet&) {}
    // Keeps a reference to receiver (empty detaches), releasing the previous one.
    void setDataReceiver(const Interop::IDataReceiver& receiver);

    void getTaskId(InterfaceContract::InterfaceID& taskId) const { taskId = _taskId; }
    void getProperties(IPropertyCollection& properties) const;
    void hasFinished(InterfaceContract::LongBool& finished) const { finished = _finished; }
    void getNumPacketsDone(std::uint32_t& count) const { count = _packetsDone; }
    void doPacket(InterfaceContract::LongBool& more) { more = doPacket(); }

    // False once the dump has ended (a record cut by the end of the file ends it too).
    // Without a data receiver: 0x80004005 "doPacket: no data receiver", nothing consumed. A
    // receiver's refusal is thrown with its code and message; its packet is consumed.
    bool doPacket();
    // Packet records consumed whole, delivered or not; one whose receiver failed counts.
    std::uint32_t packetsDone() const { return _packetsDone; }
    bool finished() const { return _finished; }

private:
    std::ifstream _file;
    PacketDumpReader _reader;
    const bool _direction;
    InterfaceContract::InterfaceID _taskId{};
    IPropertyCollection _properties;
    std::uint32_t _packetsDone = 0;
    bool _finished = false;
    Interop::IDataReceiver _receiver;
    std::array<std::uint8_t, 255> _payload{};
};

}  // namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters

/*
 * Reads a recorded packet dump in file order: the constructor takes the task id and the
 * properties, then each doPacket call takes one packet record and passes it to the receiver if its
 * direction matches. The file position is the only cursor, so records have to be consumed whole
 * and in sequence.
 */
#include "dumps/DumpPlayer.h"

#include <stdexcept>
#include <utility>

namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters {

PropertyCollection::PropertyCollection(std::vector<std::string> keys, std::vector<std::vector<std::uint8_t>> values)
    : _keys(std::move(keys)), _values(std::move(values)) {
    if (_keys.size() != _values.size()) throw std::invalid_argument("keys and values must be of the same size");
}

void PropertyCollection::getPropertyCount(std::uint32_t& count) const {
    count = static_cast<std::uint32_t>(_keys.size());
}

void PropertyCollection::getPropertyKey(std::uint32_t index, std::string& key) const {
    if (index >= _keys.size()) throw std::out_of_range("index: no such property");
    key = _keys[index];
}

// The returned reference points into this object and lives no longer than it; both property
// getters copy from it.
const std::vector<std::uint8_t>& PropertyCollection::find(std::string_view key) const {
    for (std::size_t k = 0; k < _keys.size(); ++k)
        if (_keys[k] == key) return _values[k];
    throw std::out_of_range("key: no such property");
}

void PropertyCollection::getStringProperty(std::string_view key, std::string& value) const {
    const std::vector<std::uint8_t>& bytes = find(key);
    value.assign(bytes.begin(), bytes.end());
}

void PropertyCollection::getBinaryProperty(std::string_view key, std::vector<std::uint8_t>& value) const {
    value = find(key);
}

DumpPlayer::DumpPlayer(const std::string& fileName, bool direction)
    : _file(fileName, std::ios::in | std::ios::binary), _reader(_file), _direction(direction) {
    _taskId = _reader.readTaskId();
    const std::uint16_t count = _reader.readPropertyCount();
    std::vector<std::string> keys;
    std::vector<std::vector<std::uint8_t>> values;
    keys.reserve(count);
    values.reserve(count);
    for (std::uint16_t k = 0; k < count; ++k) {
        // The header gives the sizes of the name and data that follow it, so both buffers are
        // sized before they are filled.
        const PacketDumpReader::PropertyHeader header = _reader.readPropertyHeader();
        std::string name(header.nameSize, '\0');
        std::vector<std::uint8_t> data(header.dataSize);
        _reader.readPropertyName(name.data());
        _reader.readPropertyData(data.data());
        keys.push_back(std::move(name));
        values.push_back(std::move(data));
    }
    _properties = InterfaceContract::ObjectPtr<PropertyCollection>::create(std::move(keys), std::move(values))
                      .as<IPropertyCollection>();
}

void DumpPlayer::setDataReceiver(const Interop::IDataReceiver& receiver) {
    // The old reference is let go at the end of this function, when _receiver already holds the
    // new one.
    Interop::IDataReceiver previous = std::exchange(_receiver, receiver);
}

void DumpPlayer::getProperties(IPropertyCollection& properties) const {
    properties = _properties;
}

bool DumpPlayer::doPacket() {
    if (_finished) return false;
    // A replay needs its receiver first: nothing is read without one.
    if (!_receiver) throw std::runtime_error("doPacket: no data receiver");
    // The usual end, between two records, is found without raising the reader's error.
    if (_file.peek() == std::ifstream::traits_type::eof() && _file.eof()) {
        _finished = true;
        return false;
    }
    PacketDumpReader::PacketHeader header;
    try {
        header = _reader.readPacketHeader();
        _reader.readPacketData(_payload.data());
    } catch (const std::runtime_error&) {
        // A reader error without the end of the file is a real failure and goes on to the caller.
        if (!_file.eof()) throw;
        // The end of the dump, also inside a record: the partial record is dropped.
        _finished = true;
        return false;
    }
    ++_packetsDone;
    // Returns true although nothing was delivered: the result says whether the replay goes on, not
    // whether the receiver was called.
    if (header.direction != _direction) return true;
    // The local copy keeps the receiver alive should it replace or detach itself through
    // setDataReceiver during the call.
    const Interop::IDataReceiver receiver = _receiver;
    // _payload is overwritten by the next record, so the pointer is good only for the duration of
    // this call.
    receiver.packet(Interop::Packet{header.id, _payload.data(), header.size});
    return true;
}

}  // namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters

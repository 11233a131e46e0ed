/*
 * Holds the wire format of the property messages: the payload size for each id in both directions,
 * and the header as key bytes followed by a 32-bit size.
 */
#include <kestrovanix/devicenetwork/tasks/PropertyProtocol.h>

#include <kestrovanix/devicenetwork/core/Wire.h>

#include <cstring>

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

size_t hostToDeviceSize(uint8_t id) {
    // Indexed by message id: 1 gives 4 bytes, and 6, past the end, gives 0 for unknown.
    constexpr size_t sizes[] = {1, 4, sizeof(Key), sizeof(Header), sizeof(DataPart), sizeof(Key)};
    return id < std::size(sizes) ? sizes[id] : 0;
}

size_t deviceToHostSize(uint8_t id) {
    constexpr size_t sizes[] = {sizeof(Status), sizeof(Header), sizeof(DataPart), sizeof(Key)};
    return id < std::size(sizes) ? sizes[id] : 0;
}

// Must mirror decodeHeader, with the size directly after the key.
void encodeHeader(const Header& header, uint8_t (&payload)[sizeof(Header)]) {
    std::memcpy(payload, header.key.bytes.data(), sizeof(Key));
    Wire::writeU32(payload + sizeof(Key), header.size);
}

Header decodeHeader(const uint8_t* payload) {
    Header header;
    std::memcpy(header.key.bytes.data(), payload, sizeof(Key));
    header.size = Wire::readU32(payload + sizeof(Key));
    return header;
}

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager

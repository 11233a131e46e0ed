#include <kestrovanix/devicenetwork/tasks/PropertyProtocol.h>

#include <cstring>

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

size_t hostToDeviceSize(uint8_t id) {
    constexpr size_t sizes[] = {1, 4, sizeof(Key), sizeof(Header), sizeof(DataPart), sizeof(Key)};
    return id < std::size(sizes) ? sizes[id] : 0;
}

size_t deviceToHostSize(uint8_t id) {
    constexpr size_t sizes[] = {sizeof(Status), sizeof(Header), sizeof(DataPart), sizeof(Key)};
    return id < std::size(sizes) ? sizes[id] : 0;
}

void encodeHeader(const Header& header, uint8_t (&payload)[sizeof(Header)]) {
    std::memcpy(payload, header.key.bytes.data(), sizeof(Key));
    for (size_t k = 0; k < 4; ++k) payload[sizeof(Key) + k] = static_cast<uint8_t>(header.size >> (8 * k));
}

Header decodeHeader(const uint8_t* payload) {
    Header header;
    std::memcpy(header.key.bytes.data(), payload, sizeof(Key));
    for (size_t k = 0; k < 4; ++k) header.size |= uint32_t{payload[sizeof(Key) + k]} << (8 * k);
    return header;
}

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager

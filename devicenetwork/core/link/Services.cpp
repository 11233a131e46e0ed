#include <kestrovanix/devicenetwork/link/Services.h>

namespace Kestrovanix::DeviceNetwork::Services::detail {

uint32_t readU32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

uint64_t readU64(const uint8_t* bytes) {
    return uint64_t(readU32(bytes)) | uint64_t(readU32(bytes + 4)) << 32;
}

void writeU64(uint8_t* bytes, uint64_t value) {
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
}

InterfaceContract::InterfaceID readInterfaceId(const uint8_t* bytes) {
    InterfaceContract::InterfaceID id{};
    id.data1 = readU32(bytes);
    id.data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    id.data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    for (int k = 0; k < 8; ++k) id.data4[k] = bytes[8 + k];
    return id;
}

ServiceBindData ServiceBindData::decode(const uint8_t* payload) {
    return {{readU32(payload), readU32(payload + 4), readU32(payload + 8)}, payload[12]};
}

ServiceConnectResponseData ServiceConnectResponseData::decode(const uint8_t* payload) {
    return {readU64(payload), readU64(payload + 8), readU32(payload + 16)};
}

ServiceStatusTaskData ServiceStatusTaskData::decode(const uint8_t* payload) {
    return {readInterfaceId(payload), static_cast<TaskStatus>(payload[16])};
}

ServiceBroadcastData ServiceBroadcastData::decode(const uint8_t* payload) {
    return {payload[0], payload[1], readU32(payload + 2)};
}

void ServiceBroadcastData::encode(uint8_t* payload) const {
    payload[0] = id;
    payload[1] = size;
    for (int k = 0; k < 4; ++k) payload[2 + k] = static_cast<uint8_t>(flags >> (8 * k));
}

}  // namespace Kestrovanix::DeviceNetwork::Services::detail

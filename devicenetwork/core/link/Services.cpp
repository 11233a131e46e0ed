/*
 * Reads and writes the fixed-layout payloads of service messages by byte offset. These functions
 * check no length, so the caller has to compare the size with serviceSize first.
 */
#include <kestrovanix/devicenetwork/link/Services.h>

namespace Kestrovanix::DeviceNetwork::Services::detail {

ServiceBindData ServiceBindData::decode(const uint8_t* payload) {
    // Takes 13 bytes: three 32-bit version parts at 0, 4 and 8, then the depth at 12.
    return {{Wire::readU32(payload), Wire::readU32(payload + 4), Wire::readU32(payload + 8)}, payload[12]};
}

ServiceConnectResponseData ServiceConnectResponseData::decode(const uint8_t* payload) {
    return {Wire::readU64(payload), Wire::readU64(payload + 8), Wire::readU32(payload + 16)};
}

ServiceStatusTaskData ServiceStatusTaskData::decode(const uint8_t* payload) {
    // The status byte is cast unchecked and may match no known status, so callers ask
    // statusKnown() before acting on it.
    return {Wire::readInterfaceId(payload), static_cast<TaskStatus>(payload[Wire::InterfaceIdSize])};
}

void ServiceStatusTaskData::encode(uint8_t* payload) const {
    Wire::writeInterfaceId(payload, task);
    payload[Wire::InterfaceIdSize] = static_cast<uint8_t>(status);
}

ServiceBroadcastData ServiceBroadcastData::decode(const uint8_t* payload) {
    return {payload[0], payload[1], Wire::readU32(payload + 2)};
}

void ServiceBroadcastData::encode(uint8_t* payload) const {
    payload[0] = id;
    payload[1] = size;
    Wire::writeU32(payload + 2, flags);
}

}  // namespace Kestrovanix::DeviceNetwork::Services::detail

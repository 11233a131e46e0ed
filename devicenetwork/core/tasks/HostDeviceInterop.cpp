#include <kestrovanix/devicenetwork/tasks/HostDeviceInterop.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

using InterfaceContract::Exception;

void HostDeviceInterop::packet(const Interop::Packet& packet) {
    const size_t expected = deviceToHostSize(packet.id);
    if (expected == 0) throw Exception(InterfaceContract::Codes::NotImplemented, std::string());
    if (packet.size != expected || packet.data == nullptr) {
        throw std::invalid_argument("Property message " + std::to_string(packet.id) + " of " +
                                    std::to_string(packet.size) + " bytes");
    }
    switch (static_cast<DeviceToHostId>(packet.id)) {
        case DeviceToHostId::Status:
            deviceToHost_.status(Status{packet.data[0]});
            break;
        case DeviceToHostId::Header:
            deviceToHost_.header(decodeHeader(packet.data));
            break;
        case DeviceToHostId::Data: {
            DataPart part;
            std::memcpy(part.data(), packet.data, part.size());
            deviceToHost_.data(part);
            break;
        }
        case DeviceToHostId::Key: {
            Key key;
            std::memcpy(key.bytes.data(), packet.data, key.bytes.size());
            deviceToHost_.key(key);
            break;
        }
    }
}

void HostDeviceInterop::setDataReceiver(const Interop::IDataReceiver& receiver) {
    Interop::IDataReceiver previous;
    std::lock_guard lock(receiverMutex_);
    previous = std::exchange(dataReceiver_, receiver);
}

void HostDeviceInterop::setAccessLevel(Property::AccessLevel level) {
    const auto byte = static_cast<uint8_t>(level);
    send_(HostToDeviceId::SetAccessLevel, &byte, 1);
}

void HostDeviceInterop::readKeyRequest(uint32_t index) {
    uint8_t payload[4];
    for (size_t k = 0; k < 4; ++k) payload[k] = static_cast<uint8_t>(index >> (8 * k));
    send_(HostToDeviceId::ReadKeyRequest, payload, sizeof payload);
}

void HostDeviceInterop::readRequest(const Key& key) {
    send_(HostToDeviceId::ReadRequest, key.bytes.data(), sizeof key);
}

void HostDeviceInterop::header(const Header& header) {
    uint8_t payload[sizeof(Header)];
    encodeHeader(header, payload);
    send_(HostToDeviceId::Header, payload, sizeof payload);
}

void HostDeviceInterop::data(const DataPart& part) {
    send_(HostToDeviceId::Data, part.data(), part.size());
}

void HostDeviceInterop::deleteRequest(const Key& key) {
    send_(HostToDeviceId::DeleteRequest, key.bytes.data(), sizeof key);
}

void HostDeviceInterop::send_(HostToDeviceId id, const void* payload, size_t size) {
    Interop::IDataReceiver receiver;
    {
        std::lock_guard lock(receiverMutex_);
        receiver = dataReceiver_;
    }
    if (!receiver) throw std::runtime_error("Task is finished");
    receiver.packet(
        Interop::Packet{static_cast<uint8_t>(id), static_cast<const uint8_t*>(payload), static_cast<uint32_t>(size)});
}

void HostDeviceInterop::partialDestroy(int domain) {
    if (domain == 0) {
        deviceToHost_.reset();
        return;
    }
    Interop::IDataReceiver receiver;
    std::lock_guard lock(receiverMutex_);
    receiver = std::move(dataReceiver_);
}

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager

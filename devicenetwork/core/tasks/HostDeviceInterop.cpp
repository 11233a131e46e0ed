/*
 * Translates between the typed calls of the property protocol and the raw packets of a task. A
 * device packet is checked against the size table, decoded and passed to _deviceToHost; a host
 * call is encoded and goes through _send to the receiver given by setDataReceiver. That receiver
 * must be set before the first host call, and _receiverMutex guards it because it can be replaced
 * or dropped while requests are sent.
 */
#include <kestrovanix/devicenetwork/tasks/HostDeviceInterop.h>

#include <kestrovanix/devicenetwork/core/Wire.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

using InterfaceContract::Exception;

void HostDeviceInterop::packet(const Interop::Packet& packet) {
    // Size 0 stands for an unknown id, so the switch below needs no default. The exact size is
    // checked before any copy reads the data.
    const size_t expected = deviceToHostSize(packet.id);
    if (expected == 0) throw Exception(InterfaceContract::Codes::NotImplemented, std::string());
    if (packet.size != expected || packet.data == nullptr) {
        throw std::invalid_argument("Property message " + std::to_string(packet.id) + " of " +
                                    std::to_string(packet.size) + " bytes");
    }
    switch (static_cast<DeviceToHostId>(packet.id)) {
        case DeviceToHostId::Status:
            _deviceToHost.status(Status{packet.data[0]});
            break;
        case DeviceToHostId::Header:
            _deviceToHost.header(decodeHeader(packet.data));
            break;
        case DeviceToHostId::Data: {
            DataPart part;
            std::memcpy(part.data(), packet.data, part.size());
            _deviceToHost.data(part);
            break;
        }
        case DeviceToHostId::Key: {
            Key key;
            std::memcpy(key.bytes.data(), packet.data, key.bytes.size());
            _deviceToHost.key(key);
            break;
        }
    }
}

void HostDeviceInterop::setDataReceiver(const Interop::IDataReceiver& receiver) {
    // The old receiver is let go after the unlock: it may be the last link to a task context,
    // whose destructor stops the task.
    Threading::releaseAfterUnlock(_receiverMutex, _dataReceiver, receiver);
}

void HostDeviceInterop::setAccessLevel(Property::AccessLevel level) {
    const auto byte = static_cast<uint8_t>(level);
    _send(HostToDeviceId::SetAccessLevel, &byte, 1);
}

void HostDeviceInterop::readKeyRequest(uint32_t index) {
    uint8_t payload[sizeof index];
    Wire::writeU32(payload, index);
    _send(HostToDeviceId::ReadKeyRequest, payload, sizeof payload);
}

void HostDeviceInterop::readRequest(const Key& key) {
    _send(HostToDeviceId::ReadRequest, key.bytes.data(), sizeof key);
}

void HostDeviceInterop::header(const Header& header) {
    uint8_t payload[sizeof(Header)];
    encodeHeader(header, payload);
    _send(HostToDeviceId::Header, payload, sizeof payload);
}

void HostDeviceInterop::data(const DataPart& part) {
    _send(HostToDeviceId::Data, part.data(), part.size());
}

void HostDeviceInterop::deleteRequest(const Key& key) {
    _send(HostToDeviceId::DeleteRequest, key.bytes.data(), sizeof key);
}

void HostDeviceInterop::_send(HostToDeviceId id, const void* payload, size_t size) {
    Interop::IDataReceiver receiver;
    {
        std::lock_guard lock(_receiverMutex);
        // Copied so that the packet is sent without the mutex, and a change of receiver need not
        // wait for it.
        receiver = _dataReceiver;
    }
    // Empty until setDataReceiver is called, and again once the write path is released.
    if (!receiver) throw std::runtime_error("Task is finished");
    receiver.packet(
        Interop::Packet{static_cast<uint8_t>(id), static_cast<const uint8_t*>(payload), static_cast<uint32_t>(size)});
}

// Each domain ends one direction: 0 drops the client that gets the answers, any other the write
// path, after which _send throws.
void HostDeviceInterop::partialDestroy(int domain) {
    if (domain == 0) {
        _deviceToHost.reset();
        return;
    }
    Threading::releaseAfterUnlock(_receiverMutex, _dataReceiver);
}

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager

/*
 * Takes one node's incoming messages and drives its VirtualDevice from start to end. Bind creates
 * the device and sends Connect, the connect response gives it a parent, and the last supported
 * task enters it in the device registry, whose callback later counts it in KeepingNodes. A
 * Disconnect message or onDisconnect takes it out again. Broadcasts fill a receive table with the
 * expected size of the data streams, and data that does not match it throws.
 */
#include <kestrovanix/devicenetwork/link/VirtualDeviceStream.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/link/LinkFormatters.h>

#include <stdexcept>
#include <string>

namespace Kestrovanix::DeviceNetwork {

using Services::SupportedId;
using namespace Services::detail;

VirtualDeviceStream::VirtualDeviceStream(std::shared_ptr<IStreamBlender> lower, uint64_t sessionId,
                                         InterfaceContract::ObjectPtr<DeviceBox> box, std::string path,
                                         std::shared_ptr<KeepingNodes> keepingNodes)
    : _lower(std::move(lower)),
      _sessionId(sessionId),
      _box(std::move(box)),
      _path(std::move(path)),
      _keepingNodes(std::move(keepingNodes)) {}

VirtualDeviceStream::~VirtualDeviceStream() = default;

DeviceBox::DevicePtr VirtualDeviceStream::device() const {
    std::lock_guard lock(_deviceMutex);
    return _device;
}

// True means that the message was recognised, even if it was then ignored, for example for want of
// a device.
bool VirtualDeviceStream::handleData(uint8_t streamId, const uint8_t* payload, size_t size) {
    if (!Services::isServiceId(streamId)) {
        _onData(streamId, payload, size);
        return true;
    }
    // The decoders read at fixed offsets without a length check, so a service payload of another
    // size is refused here.
    if (size != Services::serviceSize(streamId)) return false;
    switch (static_cast<SupportedId>(streamId)) {
        case SupportedId::Bind:
            _onBind(payload);
            return true;
        case SupportedId::Disconnect:
            _onDisconnect();
            return true;
        case SupportedId::ConnectResponse:
            _onConnectResponse(payload);
            return true;
        case SupportedId::SupportedTask:
            _onSupportedTask(payload);
            return true;
        case SupportedId::StatusTask:
            _onStatusTask(payload);
            return true;
        case SupportedId::Broadcast:
            _onBroadcast(payload);
            return true;
        case SupportedId::FeatureRequest:
            Log::getLogger()->debug("Feature request {}", payload[0]);
            return true;
        default:
            return false;  // Connect and the reserved ids never come from a device
    }
}

void VirtualDeviceStream::_onBind(const uint8_t* payload) {
    const auto bind = ServiceBindData::decode(payload);
    Log::getLogger()->debug("New Node [0x{:x}]. Version = {} Depth = {}", _sessionId, bind.version, bind.depth);
    if (device()) {
        // The tracker began its stream again: its nodes of the stream before answer no more.
        // Known to the link before the line is logged, for whoever reads the log.
        _keepingNodes->onStreamBegunAgain();
        Log::getLogger()->critical("Bind for existing device");
        return;
    }
    if (bind.version.major != Interop::Constants::SupportedMajor) {
        Log::getLogger()->warn("Device with not supported Interop version({}) detected; Current version {}",
                               bind.version, Interop::Constants::CurrentVersion);
        return;
    }
    auto device = DeviceBox::DevicePtr::create(bind.version, bind.depth, _sessionId, _path, _lower);
    // Kept so that the completion can be matched to this start: if the stream begins again later,
    // the shared count moves on and KeepingNodes ignores the completion.
    _deviceStreamStarts = _keepingNodes->streamStarts();
    {
        std::lock_guard lock(_deviceMutex);
        _device = device;
    }
    // Sent only once _device is set, since the handler of the answer looks the device up there.
    if (!device->writeConnect()) throw std::runtime_error("Device can't connect");
}

void VirtualDeviceStream::_onDisconnect() {
    Log::getLogger()->debug("Disconnect message");
    DeviceBox::DevicePtr device;
    {
        std::lock_guard lock(_deviceMutex);
        // Taken out under the lock but removed after it, so that _remove, which takes the registry
        // mutex, does not run with _deviceMutex held.
        device = std::move(_device);
        _device = {};
    }
    if (device) {
        _remove(device);
    } else {
        Log::getLogger()->error("Disconnect message for non existing device");
    }
}

void VirtualDeviceStream::_onConnectResponse(const uint8_t* payload) {
    const auto device = this->device();
    if (!device) {
        Log::getLogger()->error("ConnectResponse message for non existing device");
        return;
    }
    // Recorded once: a later answer could make the node its own ancestor.
    if (device->connected()) {
        device->log().log(spdlog::level::warn, "ConnectResponse for a connected node ignored");
        return;
    }
    const auto response = ServiceConnectResponseData::decode(payload);
    // Nothing is recorded in this branch, so the node stays unconnected and the test is made
    // afresh on each answer until the parent's session is registered.
    if (response.parentSessionId != Services::NoParent && !_box->isRegistered(response.parentSessionId)) {
        // The parent is not known yet: the device answers again.
        if (!device->writeConnect()) throw std::runtime_error("Device can't connect");
        return;
    }
    device->handleConnectResponse(response);
}

void VirtualDeviceStream::_onSupportedTask(const uint8_t* payload) {
    const auto device = this->device();
    if (!device) {
        Log::getLogger()->error("SupportedTask message for non existing device");
        return;
    }
    if (device->handleSupportedTask(Wire::readInterfaceId(payload))) _register(device);
}

void VirtualDeviceStream::_register(const DeviceBox::DevicePtr& device) {
    if (_box->isRegistered(device->sessionId())) {
        Log::getLogger()->error("This virtualDevice has been already added.");
        return;
    }
    // The callback runs later on the loading thread, with the registry mutex held. It captures the
    // shared KeepingNodes and the start count by value and nothing of this stream, which may be
    // gone by then.
    _box->addDevice(device, [keepingNodes = _keepingNodes, streamStarts = _deviceStreamStarts](
                                NodeHandle handle, DeviceBox& box, const DeviceBox::DevicePtr& node) {
        const bool featureRequestDue = DeviceBox::bindCompletion(handle, box, node);
        keepingNodes->onComplete(node.get(), streamStarts);
        return featureRequestDue;
    });
}

void VirtualDeviceStream::_remove(const DeviceBox::DevicePtr& device) {
    {
        // The link knows the node gone by the time the node list shows it; after its removal, so
        // that no completion can count it again.
        std::lock_guard lock(_box->devicesMutex());
        _box->removeDevice(device);
        _keepingNodes->onGone(device.get());
    }
    device->onDestroy();
}

void VirtualDeviceStream::_onStatusTask(const uint8_t* payload) {
    const auto status = ServiceStatusTaskData::decode(payload);
    if (!status.statusKnown()) return;  // before anything else: an unknown status changes nothing
    // As on the sending side, any status but Run ends the declared streams; data then throws in
    // getRealSize until new Broadcasts arrive.
    if (status.status != ServiceStatusTaskData::TaskStatus::Run) _clearReceiveTable();
    if (const auto device = this->device()) {
        device->handleStatusTask(status);
    } else {
        Log::getLogger()->error("StatusTask message for non existing device");
    }
}

void VirtualDeviceStream::_onBroadcast(const uint8_t* payload) {
    const auto record = ServiceBroadcastData::decode(payload);
    if (!record.hostToDevice()) {
        // The position indexes the table and picks a bit of the mask, so it is checked before
        // either is touched.
        if (record.id >= Services::StreamPositions) {
            throw std::out_of_range("Broadcast position " + std::to_string(record.id) + " out of range");
        }
        _receiveTable[record.id] = record;
        _receiveMask |= 1u << record.id;
    }
    if (const auto device = this->device()) {
        device->handleBroadcast(record);
    } else {
        Log::getLogger()->error("Broadcast message for non existing device");
    }
}

void VirtualDeviceStream::_onData(uint8_t streamId, const uint8_t* payload, size_t size) {
    const auto device = this->device();
    if (!device) {
        Log::getLogger()->error("Rx data for non existing device");
        return;
    }
    // getRealSize throws for an undeclared stream, so an id outside the data streams does not
    // reach the subtraction below.
    if (size != getRealSize(streamId)) throw std::runtime_error("Block size differs from the declared size");
    device->receivePacket(static_cast<uint8_t>(streamId - Services::FirstDataStream), payload, size);
}

size_t VirtualDeviceStream::getRealSize(uint8_t streamId) const {
    if (streamId >= Services::FirstDataStream && streamId <= Services::LastDataStream) {
        const uint8_t position = streamId - Services::FirstDataStream;
        if ((_receiveMask >> position & 1u) != 0) return _receiveTable[position].size;
    }
    throw std::runtime_error("Receive stream " + std::to_string(streamId) + " is not declared");
}

void VirtualDeviceStream::_clearReceiveTable() {
    _receiveTable = {};
    _receiveMask = 0;
}

// Removes the node as a Disconnect message does but leaves _device set, so a Disconnect message
// arriving afterwards runs _remove again.
void VirtualDeviceStream::onDisconnect() {
    if (const auto device = this->device()) _remove(device);
}

}  // namespace Kestrovanix::DeviceNetwork

#include <kestrovanix/devicenetwork/link/VirtualDeviceStream.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/link/LinkFormatters.h>

#include <stdexcept>
#include <string>

namespace Kestrovanix::DeviceNetwork {

using Services::SupportedId;
using namespace Services::detail;

VirtualDeviceStream::VirtualDeviceStream(std::shared_ptr<IStreamBlender> lower, uint64_t sessionId,
                                         InterfaceContract::ObjectPtr<DeviceBox> box, std::string path)
    : lower_(std::move(lower)), sessionId_(sessionId), box_(std::move(box)), path_(std::move(path)) {}

VirtualDeviceStream::~VirtualDeviceStream() = default;

DeviceBox::DevicePtr VirtualDeviceStream::device() const {
    std::lock_guard lock(deviceMutex_);
    return device_;
}

bool VirtualDeviceStream::handleData(uint8_t streamId, const uint8_t* payload, size_t size) {
    if (!Services::isServiceId(streamId)) {
        onData_(streamId, payload, size);
        return true;
    }
    if (size != Services::serviceSize(streamId)) return false;
    switch (static_cast<SupportedId>(streamId)) {
        case SupportedId::Bind:
            onBind_(payload);
            return true;
        case SupportedId::Disconnect:
            onDisconnect_();
            return true;
        case SupportedId::ConnectResponse:
            onConnectResponse_(payload);
            return true;
        case SupportedId::SupportedTask:
            onSupportedTask_(payload);
            return true;
        case SupportedId::StatusTask:
            onStatusTask_(payload);
            return true;
        case SupportedId::Broadcast:
            onBroadcast_(payload);
            return true;
        case SupportedId::FeatureRequest:
            Log::getLogger()->debug("Feature request {}", payload[0]);
            return true;
        default:
            return false;  // Connect and the reserved ids never come from a device
    }
}

void VirtualDeviceStream::onBind_(const uint8_t* payload) {
    const auto bind = ServiceBindData::decode(payload);
    Log::getLogger()->debug("New Node [0x{:x}]. Version = {} Depth = {}", sessionId_, bind.version, bind.depth);
    if (device()) {
        Log::getLogger()->critical("Bind for existing device");
        return;
    }
    if (bind.version.major != Interop::Constants::SupportedMajor) {
        Log::getLogger()->warn("Device with not supported Interop version({}) detected; Current version {}",
                               bind.version, Interop::Constants::CurrentVersion);
        return;
    }
    auto device = DeviceBox::DevicePtr::create(bind.version, bind.depth, sessionId_, path_, lower_);
    {
        std::lock_guard lock(deviceMutex_);
        device_ = device;
    }
    if (!device->writeConnect()) throw std::runtime_error("Device can't connect");
}

void VirtualDeviceStream::onDisconnect_() {
    Log::getLogger()->debug("Disconnect message");
    DeviceBox::DevicePtr device;
    {
        std::lock_guard lock(deviceMutex_);
        device = std::move(device_);
        device_ = {};
    }
    if (device) {
        remove_(device);
    } else {
        Log::getLogger()->error("Disconnect message for non existing device");
    }
}

void VirtualDeviceStream::onConnectResponse_(const uint8_t* payload) {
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
    if (response.parentSessionId != Services::NoParent && !box_->isRegistered(response.parentSessionId)) {
        // The parent is not known yet: the device answers again.
        if (!device->writeConnect()) throw std::runtime_error("Device can't connect");
        return;
    }
    device->handleConnectResponse(response);
}

void VirtualDeviceStream::onSupportedTask_(const uint8_t* payload) {
    const auto device = this->device();
    if (!device) {
        Log::getLogger()->error("SupportedTask message for non existing device");
        return;
    }
    if (device->handleSupportedTask(readInterfaceId(payload))) register_(device);
}

void VirtualDeviceStream::register_(const DeviceBox::DevicePtr& device) {
    if (box_->isRegistered(device->sessionId())) {
        Log::getLogger()->error("This virtualDevice has been already added.");
        return;
    }
    box_->addDevice(device, &DeviceBox::bindCompletion);
}

void VirtualDeviceStream::remove_(const DeviceBox::DevicePtr& device) {
    box_->removeDevice(device);
    device->onDestroy();
}

void VirtualDeviceStream::onStatusTask_(const uint8_t* payload) {
    const auto status = ServiceStatusTaskData::decode(payload);
    if (!status.statusKnown()) return;  // before anything else: an unknown status changes nothing
    if (status.status != ServiceStatusTaskData::TaskStatus::Run) clearReceiveTable_();
    if (const auto device = this->device()) {
        device->handleStatusTask(status);
    } else {
        Log::getLogger()->error("StatusTask message for non existing device");
    }
}

void VirtualDeviceStream::onBroadcast_(const uint8_t* payload) {
    const auto record = ServiceBroadcastData::decode(payload);
    if (!record.hostToDevice()) {
        if (record.id >= Services::StreamPositions) {
            throw std::out_of_range("Broadcast position " + std::to_string(record.id) + " out of range");
        }
        receiveTable_[record.id] = record;
        receiveMask_ |= 1u << record.id;
    }
    if (const auto device = this->device()) {
        device->handleBroadcast(record);
    } else {
        Log::getLogger()->error("Broadcast message for non existing device");
    }
}

void VirtualDeviceStream::onData_(uint8_t streamId, const uint8_t* payload, size_t size) {
    const auto device = this->device();
    if (!device) {
        Log::getLogger()->error("Rx data for non existing device");
        return;
    }
    if (size != getRealSize(streamId)) throw std::runtime_error("Block size differs from the declared size");
    device->receivePacket(static_cast<uint8_t>(streamId - Services::FirstDataStream), payload, size);
}

size_t VirtualDeviceStream::getRealSize(uint8_t streamId) const {
    if (streamId >= Services::FirstDataStream && streamId <= Services::LastDataStream) {
        const uint8_t position = streamId - Services::FirstDataStream;
        if ((receiveMask_ >> position & 1u) != 0) return receiveTable_[position].size;
    }
    throw std::runtime_error("Receive stream " + std::to_string(streamId) + " is not declared");
}

void VirtualDeviceStream::clearReceiveTable_() {
    receiveTable_ = {};
    receiveMask_ = 0;
}

void VirtualDeviceStream::onDisconnect() {
    if (const auto device = this->device()) remove_(device);
}

}  // namespace Kestrovanix::DeviceNetwork

#include <kestrovanix/devicenetwork/link/HostSyncBlender.h>

#include <algorithm>

namespace Kestrovanix::DeviceNetwork {

HostSyncBlender::HostSyncBlender(std::string path, InterfaceContract::ObjectPtr<DeviceBox> box)
    : _path(std::move(path)), _box(std::move(box)) {}

std::shared_ptr<IStreamBlender> HostSyncBlender::createNewDevice(const std::shared_ptr<StreamBlender>& lower,
                                                                 DeviceBlender&) {
    std::lock_guard lock(_mutex);
    auto stream = std::make_shared<VirtualDeviceStream>(lower, _box->newSessionId(), _box, _path);
    _streams.push_back(stream);
    return stream;
}

bool HostSyncBlender::hasNode() const {
    std::lock_guard lock(_mutex);
    return std::any_of(_streams.begin(), _streams.end(), [](const auto& stream) { return bool(stream->device()); });
}

}  // namespace Kestrovanix::DeviceNetwork

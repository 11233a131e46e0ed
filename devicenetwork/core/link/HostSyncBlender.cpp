/*
 * Builds the receiving stream for a node, with a fresh session id from the device registry, and
 * gives the streams it makes the same KeepingNodes, so that nodes completing or going on different
 * streams count towards one hold.
 */
#include <kestrovanix/devicenetwork/link/HostSyncBlender.h>

namespace Kestrovanix::DeviceNetwork {

HostSyncBlender::HostSyncBlender(std::string path, InterfaceContract::ObjectPtr<DeviceBox> box,
                                 KeepingNodes::Clock clock)
    : _path(std::move(path)), _box(std::move(box)), _keepingNodes(std::make_shared<KeepingNodes>(std::move(clock))) {}

std::shared_ptr<IStreamBlender> HostSyncBlender::createNewDevice(const std::shared_ptr<StreamBlender>& lower,
                                                                 DeviceBlender&) {
    std::lock_guard lock(_mutex);
    auto stream = std::make_shared<VirtualDeviceStream>(lower, _box->newSessionId(), _box, _path, _keepingNodes);
    _streams.push_back(stream);
    return stream;
}

}  // namespace Kestrovanix::DeviceNetwork

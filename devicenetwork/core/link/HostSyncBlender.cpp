#include <kestrovanix/devicenetwork/link/HostSyncBlender.h>

namespace Kestrovanix::DeviceNetwork {

HostSyncBlender::HostSyncBlender(std::string path, InterfaceContract::ObjectPtr<DeviceBox> box)
    : path_(std::move(path)), box_(std::move(box)) {}

std::shared_ptr<IStreamBlender> HostSyncBlender::createNewDevice(const std::shared_ptr<StreamBlender>& lower,
                                                                 DeviceBlender&) {
    std::lock_guard lock(mutex_);
    auto stream = std::make_shared<VirtualDeviceStream>(lower, box_->newSessionId(), box_, path_);
    streams_.push_back(stream);
    return stream;
}

}  // namespace Kestrovanix::DeviceNetwork

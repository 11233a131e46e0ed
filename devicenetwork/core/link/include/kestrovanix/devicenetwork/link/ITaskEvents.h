#pragma once
// What a node hands to its task layer: device task status, the device's task packets and the
// node's end.

#include <kestrovanix/devicenetwork/link/Services.h>

#include <cstddef>
#include <cstdint>

namespace Kestrovanix::DeviceNetwork {

class ITaskEvents {
public:
    virtual ~ITaskEvents() = default;
    virtual void handleStatusTask(const Services::detail::ServiceStatusTaskData& status) = 0;
    // false when no task runs; throws when the task's receiver refuses the packet.
    virtual bool deliver(uint8_t position, const uint8_t* data, size_t size) = 0;
    // The node leaves: wake a waiting launch and close the current task.
    virtual void onDestroy() = 0;
};

}  // namespace Kestrovanix::DeviceNetwork

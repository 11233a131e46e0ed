#pragma once
// Fills a node's properties cache through the property task: keys by index until the empty
// key, then each value as bytes. The registry's loading thread runs it once per node.

#include <kestrovanix/devicenetwork/tasks/PropertyCotask.h>

namespace Kestrovanix::DeviceNetwork::Tasks {

// true when the cache is complete; false when the node lacks the property task, the task
// did not start, or a request failed. The task is stopped (idle launch) before it returns.
bool makePropertiesCache(
    const InterfaceContract::ObjectPtr<VirtualDevice>& device,
    std::chrono::milliseconds answerTimeout = Default::PropertyManager::Cotask::DefaultAnswerTimeout);

}  // namespace Kestrovanix::DeviceNetwork::Tasks

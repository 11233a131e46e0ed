#pragma once
// Fills a node's properties cache through the property task: keys by index until the empty
// key, then each value as bytes. The registry's loading thread runs it once per node, for one
// node after the other: every wait is bounded by answerTimeout (10 s by default, as the
// property client's), the launch of the property task and the idle launch that stops it
// included, so that a silent node fails its own load and the next node's load goes on.

#include <kestrovanix/devicenetwork/tasks/PropertyCotask.h>

namespace Kestrovanix::DeviceNetwork::Tasks {

// true when the cache is complete; false when the node lacks the property task, the task
// did not start, a request failed, or a launch went unanswered (logged at error). The task is
// stopped (idle launch) before it returns.
bool makePropertiesCache(
    const InterfaceContract::ObjectPtr<VirtualDevice>& device,
    std::chrono::milliseconds answerTimeout = Default::PropertyManager::Cotask::DefaultAnswerTimeout);

}  // namespace Kestrovanix::DeviceNetwork::Tasks
